// Leftovers of staged downloads: only files of the exact staged form whose
// process is gone are removed.
#include "updater/staged_file.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace velmor::updater {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended and been reaped.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(StagedFile, RemovesOnlyTheLeftoversOfEndedProcesses) {
  testing::TempDir dir;
  const auto target = dir.write("Velmor.AppImage", "installed");
  const pid_t ended = ended_pid();
  auto staged = [](pid_t pid) { return fmt::format(".Velmor.AppImage.update-{}.tmp", pid); };
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {staged(ended), true},
      {staged(99'999'999), true},  // above any process id the kernel hands out
      {staged(::getpid()), false},  // this process's own download
      {staged(::getppid()), false},  // a process that runs
      {staged(1), false},
      {".Velmor.AppImage.update-0" + std::to_string(ended) + ".tmp", false},
      {".Velmor.AppImage.update-.tmp", false},
      {".Velmor.AppImage.update--5.tmp", false},
      {".Velmor.AppImage.update-12x.tmp", false},
      {staged(ended) + ".bak", false},
      {".Other.AppImage.update-" + std::to_string(ended) + ".tmp", false},
      {"Velmor.AppImage.update-" + std::to_string(ended) + ".tmp", false},
      {".Velmor.AppImage.update-99999999999999999999.tmp", false},
  };
  for (const auto& c : cases) dir.write(c.name, "partial");
  // A directory of the staged form is never removed.
  fs::create_directory(dir / staged(99'999'998));
  // A link of the staged form goes as a link; its target stays.
  const auto kept = dir.write("kept", "other file");
  fs::create_symlink(kept, dir / staged(99'999'997));

  EXPECT_EQ(StagedFile::remove_abandoned(target), 3u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / staged(99'999'998)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / staged(99'999'997))));
  EXPECT_EQ(dir.read("kept"), "other file");
  EXPECT_EQ(dir.read("Velmor.AppImage"), "installed");
}

}  // namespace
}  // namespace velmor::updater
