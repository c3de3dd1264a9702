#include "shell/opener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/signal_mask.hpp"
#include "support/temp_dir.hpp"

namespace velmor::shell {
namespace {

namespace fs = std::filesystem;
using velmor::testing::TempDir;

std::string wait_for_file(const fs::path& path) {
  for (int i = 0; i < 200 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The host blocks the termination signals in all its threads; the program a
// link opens in must not inherit that, or it could never be ended with them.
TEST(OpenerTest, TheHandlerStartsWithAClearSignalMaskAndGetsTheUri) {
  TempDir dir;
  const fs::path seen = dir / "seen";
  dir.write("data/applications/velmor-opener-test.desktop",
            "[Desktop Entry]\nType=Application\nName=Opener test\nMimeType=x-scheme-handler/velmor-opener-test;\n"
            // Not a shell: some shells clear the mask themselves.
            "Exec=python3 -c \"import sys, os; s = [l for l in open('/proc/self/status') if l.startswith('SigBlk')]; "
            "open(sys.argv[1] + '.tmp', 'w').write(s[0] + sys.argv[2] + '\\\\n'); "
            "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\" " +
                seen.string() + " %u\n");
  dir.write("config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/velmor-opener-test=velmor-opener-test.desktop\n");
  // Before GIO reads the desktop's files for the first time in this process.
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
  block_termination_signals();

  ASSERT_TRUE(launch_default_handler("velmor-opener-test://open/this?x=1"));
  EXPECT_EQ(wait_for_file(seen), "SigBlk:\t0000000000000000\nvelmor-opener-test://open/this?x=1\n");
}

TEST(OpenerTest, AUriWithoutHandlerIsAnError) {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
  EXPECT_FALSE(launch_default_handler("velmor-nobody-handles-this://x"));
}

}  // namespace
}  // namespace velmor::shell
