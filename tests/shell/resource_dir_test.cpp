/*
 * Checks the order of resource directories: inside the AppImage mount, then lib beside the
 * executable's bin directory, then the system-wide lib directory.
 */
#include <gtest/gtest.h>

#include "shell/application.hpp"

namespace velmor::shell {
namespace {

TEST(ResourceDir, AppImageThenBesideTheExecutableThenSystemWide) {
  // /opt/velmor/bin gives the sibling /opt/velmor/lib.
  auto with_appdir = resource_dir_candidates("/opt/velmor/bin/velmor-desktop", "/tmp/.mount_x", "Velmor Desktop");
  ASSERT_EQ(with_appdir.size(), 3u);
  EXPECT_EQ(with_appdir[0], "/tmp/.mount_x/usr/lib/Velmor Desktop");
  EXPECT_EQ(with_appdir[1], "/opt/velmor/lib/Velmor Desktop");
  EXPECT_EQ(with_appdir[2], "/usr/lib/Velmor Desktop");

  auto plain = resource_dir_candidates("/usr/bin/velmor-desktop", std::nullopt, "Velmor Desktop");
  // Beside /usr/bin is the system-wide directory itself: listed once.
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0], "/usr/lib/Velmor Desktop");
}

}  // namespace
}  // namespace velmor::shell
