// Leftovers of staged downloads: only files of the exact staged form whose
// process is gone are removed.
#include "updater/staged_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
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

// A download in another PID namespace (a container, another machine on a
// shared home) has a process id that looks ended here: its lock keeps its
// file. Once the lock is gone, the file goes.
TEST(StagedFile, ALockedLeftoverIsADownloadThatRuns) {
  testing::TempDir dir;
  const auto target = dir.write("Velmor.AppImage", "installed");
  const auto name = fmt::format(".Velmor.AppImage.update-{}.tmp", ended_pid());
  const auto path = dir.write(name, "partial");
  const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  EXPECT_EQ(StagedFile::remove_abandoned(target), 0u);
  EXPECT_EQ(dir.read(name), "partial");

  ::close(held);
  EXPECT_EQ(StagedFile::remove_abandoned(target), 1u);
  EXPECT_FALSE(fs::exists(path));
}

// A staged file is locked from its creation until it is committed.
TEST(StagedFile, HoldsItsLockUntilCommitted) {
  testing::TempDir dir;
  const auto target = dir.write("Velmor.AppImage", "installed");
  auto staged = StagedFile::create(target);
  ASSERT_TRUE(staged) << staged.error().text();
  const int other = ::open(staged->path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(staged->write("new", 3));
  ASSERT_TRUE(staged->commit());
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  EXPECT_EQ(dir.read("Velmor.AppImage"), "new");
}

}  // namespace
}  // namespace velmor::updater
