// The size-rotating writer: the cap boundary, archive shifting, and rotation
// failures that must never lose a line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "log/desktop_log.hpp"
#include "log/size_rotating_writer.hpp"
#include "support/temp_dir.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velmor::testing::TempDir;

const std::string kMarker = "[LOG ROTATED \xE2\x80\x94 older entries in desktop.log.1]\n";

std::unique_ptr<SizeRotatingWriter> open_writer(const TempDir& dir, std::uint64_t cap, std::size_t archives = 4) {
  auto writer = SizeRotatingWriter::open(dir.path(), "desktop.log", cap, archives);
  EXPECT_TRUE(writer.has_value()) << writer.error().text();
  return writer ? std::move(*writer) : nullptr;
}

void write_ok(SizeRotatingWriter& writer, std::string_view bytes) {
  auto written = writer.write(bytes);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  ASSERT_EQ(*written, bytes.size());
}

// Names of the files in `dir`, each with its contents ("<dir>" for a directory).
std::map<std::string, std::string> listing(const TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    out[name] = entry.is_directory() ? "<dir>" : dir.read(name);
  }
  return out;
}

TEST(SizeRotatingWriter, OpenAppendsToExistingFile) {
  TempDir dir;
  dir.write("desktop.log", "old\n");
  auto writer = open_writer(dir, 100);
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->current_size(), 4u);
  EXPECT_EQ(writer->retry_threshold(), 0u);
  write_ok(*writer, "new\n");
  EXPECT_EQ(dir.read("desktop.log"), "old\nnew\n");
  EXPECT_EQ(writer->current_size(), 8u);
}

TEST(SizeRotatingWriter, CreatesFileWithMode0666UnderUmask) {
  TempDir dir;
  const mode_t old = ::umask(022);
  auto writer = open_writer(dir, 100);
  ::umask(old);
  ASSERT_TRUE(writer);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "desktop.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(SizeRotatingWriter, OpenFailureCarriesOsError) {
  TempDir dir;
  auto writer = SizeRotatingWriter::open(dir / "missing", "desktop.log", 100, 4);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().text(), "No such file or directory (os error 2)");
}

TEST(SizeRotatingWriterDeathTest, PreconditionsStopTheProgram) {
  TempDir dir;
  EXPECT_DEATH((void)SizeRotatingWriter::open(dir.path(), "desktop.log", 0, 4), "log cap must be positive");
  EXPECT_DEATH((void)SizeRotatingWriter::open(dir.path(), "desktop.log", 100, 0), "at least one archive is required");
}

struct CapCase {
  std::uint64_t cap;
  std::uint64_t existing;  // bytes already in desktop.log
  std::size_t event;       // bytes of the event written
  bool rotates;
};

TEST(SizeRotatingWriter, RotatesOnlyWhenTheCapWouldBePassed) {
  const std::vector<CapCase> cases = {
      {100, 90, 10, false},   // lands exactly on the cap
      {100, 90, 11, true},    // one byte past it
      {100, 100, 1, true},
      {100, 0, 500, false},   // an empty file never rotates
      {100, 1, 500, true},
      // The configured cap, on a sparse file so the test stays cheap.
      {50'000'000, 49'999'990, 10, false},
      {50'000'000, 49'999'990, 11, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cap " << c.cap << ", existing " << c.existing << ", event " << c.event);
    TempDir dir;
    ASSERT_EQ(::truncate(dir.write("desktop.log", "").c_str(), static_cast<off_t>(c.existing)), 0);
    auto writer = open_writer(dir, c.cap);
    ASSERT_TRUE(writer);
    const std::string event(c.event, 'e');
    write_ok(*writer, event);

    if (c.rotates) {
      EXPECT_EQ(fs::file_size(dir / "desktop.log.1"), c.existing);
      EXPECT_EQ(dir.read("desktop.log"), kMarker + event);
      EXPECT_EQ(writer->current_size(), kMarker.size() + c.event);
    } else {
      EXPECT_FALSE(fs::exists(dir / "desktop.log.1"));
      EXPECT_EQ(fs::file_size(dir / "desktop.log"), c.existing + c.event);
      EXPECT_EQ(writer->current_size(), c.existing + c.event);
    }
  }
}

struct ShiftCase {
  std::string name;
  std::map<std::string, std::string> before;  // besides desktop.log = "live"
  std::size_t archives;
  std::map<std::string, std::string> after;   // besides desktop.log = marker + event
};

TEST(SizeRotatingWriter, ShiftsArchives) {
  const std::vector<ShiftCase> cases = {
      {"only the live file", {}, 4, {{"desktop.log.1", "live"}}},
      {"four archives: the oldest goes, no fifth appears",
       {{"desktop.log.1", "a1"}, {"desktop.log.2", "a2"}, {"desktop.log.3", "a3"}, {"desktop.log.4", "a4"}},
       4,
       {{"desktop.log.1", "live"}, {"desktop.log.2", "a1"}, {"desktop.log.3", "a2"}, {"desktop.log.4", "a3"}}},
      {"gaps are skipped",
       {{"desktop.log.1", "a1"}, {"desktop.log.3", "a3"}},
       4,
       {{"desktop.log.1", "live"}, {"desktop.log.2", "a1"}, {"desktop.log.4", "a3"}}},
      {"one archive kept", {{"desktop.log.1", "a1"}}, 1, {{"desktop.log.1", "live"}}},
      {"unrelated files untouched",
       {{"desktop.log.5", "x5"}, {"other.log", "o"}},
       4,
       {{"desktop.log.1", "live"}, {"desktop.log.5", "x5"}, {"other.log", "o"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("desktop.log", "live");
    for (const auto& [name, text] : c.before) dir.write(name, text);
    auto writer = open_writer(dir, 10, c.archives);
    ASSERT_TRUE(writer);
    write_ok(*writer, "event-that-passes-the-cap\n");

    auto expected = c.after;
    expected["desktop.log"] = kMarker + "event-that-passes-the-cap\n";
    EXPECT_EQ(listing(dir), expected);
  }
}

// desktop.log as the program opens it keeps four archives: after six
// rotations the live file and desktop.log.1 to .4 hold the last five
// generations and nothing older is left. (The cap is the test's own: the
// program's 50 MB would make each generation 50 MB.)
TEST(SizeRotatingWriter, TheProgramsLogKeepsFourArchivesThroughManyRotations) {
  TempDir dir;
  auto writer = SizeRotatingWriter::open(dir.path(), desktop_log::kFileName, 100, desktop_log::kArchives);
  ASSERT_TRUE(writer.has_value()) << writer.error().text();
  // Each generation fills the file past the cap, so the next one rotates it.
  const auto generation = [](int n) { return "generation " + std::to_string(n) + std::string(60, '.') + "\n"; };
  for (int n = 1; n <= 7; ++n) write_ok(**writer, generation(n));

  EXPECT_EQ(listing(dir), (std::map<std::string, std::string>{
                              {"desktop.log", kMarker + generation(7)},
                              {"desktop.log.1", kMarker + generation(6)},
                              {"desktop.log.2", kMarker + generation(5)},
                              {"desktop.log.3", kMarker + generation(4)},
                              {"desktop.log.4", kMarker + generation(3)},
                          }));
}

TEST(SizeRotatingWriter, KeepsEveryEventAcrossRotations) {
  TempDir dir;
  auto writer = open_writer(dir, 200, 10);
  ASSERT_TRUE(writer);
  std::string all;
  for (int i = 0; i < 40; ++i) {
    const std::string event = "event " + std::to_string(i) + " ..........\n";
    all += event;
    write_ok(*writer, event);
  }
  // Oldest archive first, live file last; markers removed.
  std::string joined;
  for (int k = 10; k >= 1; --k) {
    const std::string name = "desktop.log." + std::to_string(k);
    if (fs::exists(dir / name)) joined += dir.read(name);
  }
  joined += dir.read("desktop.log");
  for (std::size_t at; (at = joined.find(kMarker)) != std::string::npos;) joined.erase(at, kMarker.size());
  EXPECT_EQ(joined, all);
  EXPECT_TRUE(fs::exists(dir / "desktop.log.3"));
  for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_LE(fs::file_size(entry), 200u);
}

// Blocks archive 4 with a non-empty directory, so removing it fails even for root.
void block_oldest_archive(const TempDir& dir) { dir.write("desktop.log.4/keep", "x"); }

const std::string kIsDirLine =
    "[log rotation failed: Is a directory (os error 21); still appending to desktop.log and retrying]\n";

TEST(SizeRotatingWriter, FailedRotationWritesOneLineAndWaitsAnEighthOfTheCap) {
  TempDir dir;
  dir.write("desktop.log", std::string(7990, 'x'));
  block_oldest_archive(dir);
  auto writer = open_writer(dir, 8000);  // retries come 1000 bytes apart
  ASSERT_TRUE(writer);

  write_ok(*writer, std::string(20, 'a'));
  EXPECT_EQ(writer->retry_threshold(), 7990u + 1000u);
  EXPECT_EQ(dir.read("desktop.log"), std::string(7990, 'x') + kIsDirLine + std::string(20, 'a'));
  EXPECT_EQ(writer->current_size(), 7990u + kIsDirLine.size() + 20u);

  // No attempt before the threshold; the one at it fails again, silently.
  std::string expected = dir.read("desktop.log");
  for (int guard = 0; writer->current_size() < writer->retry_threshold(); ++guard) {
    ASSERT_LT(guard, 1000) << "the retry threshold keeps moving";
    write_ok(*writer, "b\n");
    expected += "b\n";
  }
  EXPECT_EQ(writer->retry_threshold(), 8990u);
  const std::uint64_t size_at_retry = writer->current_size();
  write_ok(*writer, "c\n");
  expected += "c\n";
  EXPECT_EQ(writer->retry_threshold(), size_at_retry + 1000u);
  EXPECT_EQ(dir.read("desktop.log"), expected);  // no second failure line
  EXPECT_FALSE(fs::exists(dir / "desktop.log.1"));

  // Once the obstacle is gone, the next attempt (at the new threshold) succeeds.
  fs::remove_all(dir / "desktop.log.4");
  for (int guard = 0; writer->current_size() < writer->retry_threshold(); ++guard) {
    ASSERT_LT(guard, 1000) << "the retry threshold keeps moving";
    write_ok(*writer, "d\n");
    expected += "d\n";
    ASSERT_FALSE(fs::exists(dir / "desktop.log.1"));
  }
  write_ok(*writer, "e\n");
  EXPECT_EQ(dir.read("desktop.log.1"), expected);
  EXPECT_EQ(dir.read("desktop.log"), kMarker + "e\n");
  EXPECT_EQ(writer->retry_threshold(), 0u);

  // A later failure streak is reported again.
  block_oldest_archive(dir);
  const std::string fill(8000 - writer->current_size(), 'f');
  write_ok(*writer, fill);  // exactly up to the cap: no attempt yet
  write_ok(*writer, "g\n");
  EXPECT_EQ(dir.read("desktop.log"), kMarker + "e\n" + fill + kIsDirLine + "g\n");
}

// Lowers the open-file limit to the descriptors in use, so the next open()
// fails with EMFILE; root is not exempt from this, unlike from file modes.
class NoMoreDescriptors {
 public:
  NoMoreDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~NoMoreDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(SizeRotatingWriter, NewFileNotCreatedAfterRenamesKeepsWritingToArchiveOne) {
  TempDir dir;
  const std::string live(7995, 'x');
  dir.write("desktop.log", live);
  dir.write("desktop.log.1", "a1\n");
  auto writer = open_writer(dir, 8000);
  ASSERT_TRUE(writer);
  {
    NoMoreDescriptors limit;
    ASSERT_TRUE(limit.ok());
    write_ok(*writer, "event 1\n");
  }
  write_ok(*writer, "event 2\n");  // still before the retry threshold

  const std::string failure =
      "[log rotation failed: Too many open files (os error 24); still appending to desktop.log and retrying]\n";
  EXPECT_EQ(listing(dir), (std::map<std::string, std::string>{
                              {"desktop.log.1", live + failure + "event 1\nevent 2\n"},
                              {"desktop.log.2", "a1\n"},
                          }));
  EXPECT_EQ(writer->retry_threshold(), 7995u + 1000u);
}

// A second launch opens the same desktop.log while the running instance
// writes it: neither may rotate on a size it merely counted.
TEST(SizeRotatingWriter, TwoProcessesShareTheFileWithoutRotatingTwice) {
  TempDir dir;
  dir.write("desktop.log", std::string(900, 'x'));
  auto running = open_writer(dir, 1000);
  auto second = open_writer(dir, 1000);
  ASSERT_TRUE(running && second);

  // The second launch's lines are not in the running writer's count; the
  // file's real size decides when it rotates.
  write_ok(*second, std::string(50, 's'));
  write_ok(*running, std::string(120, 'R'));
  EXPECT_EQ(dir.read("desktop.log.1"), std::string(900, 'x') + std::string(50, 's'));
  EXPECT_EQ(dir.read("desktop.log"), kMarker + std::string(120, 'R'));

  // By its own count the second writer is past the cap, but its file was
  // moved away: it follows the new live file instead of rotating it again.
  write_ok(*second, std::string(100, 'S'));
  EXPECT_FALSE(fs::exists(dir / "desktop.log.2"));
  EXPECT_EQ(dir.read("desktop.log"), kMarker + std::string(120, 'R') + std::string(100, 'S'));
  EXPECT_EQ(second->current_size(), kMarker.size() + 220u);
}

TEST(SizeRotatingWriter, WriteErrorIsReturnedAndSizeUnchanged) {
  // /dev/full accepts the open but fails every write with ENOSPC.
  auto writer = SizeRotatingWriter::open("/dev", "full", 100, 4);
  ASSERT_TRUE(writer.has_value()) << writer.error().text();
  auto written = (*writer)->write("event\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), "No space left on device (os error 28)");
  EXPECT_EQ((*writer)->current_size(), 0u);
}

// The program's own call, with the numbers the docs give rather than the
// constants (a test that passes the constants cannot see them change): a cap
// of 50 MB and four archives. A live file 10 bytes under the cap takes a
// 10-byte event and rotates at the next byte; desktop.log.1 to .3 move up
// one, the oldest (.4) goes, and no .5 appears.
TEST(DesktopLog, TheProgramOpensItWithAFiftyMegabyteCapAndFourArchives) {
  constexpr std::uint64_t kCap = 50'000'000;
  TempDir dir;
  for (int n = 1; n <= 4; ++n) dir.write("desktop.log." + std::to_string(n), "archive " + std::to_string(n) + "\n");
  const fs::path live = dir / "desktop.log";
  dir.write("desktop.log", "");
  fs::resize_file(live, kCap - 10);  // sparse: nothing is written for it
  auto writer = desktop_log::open(dir.path());
  ASSERT_TRUE(writer.has_value()) << writer.error().text();

  write_ok(**writer, "0123456789");  // lands exactly on the cap: no rotation
  EXPECT_EQ(fs::file_size(live), kCap);
  EXPECT_EQ(dir.read("desktop.log.4"), "archive 4\n");

  write_ok(**writer, "x\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("desktop.log", "desktop.log.1", "desktop.log.2", "desktop.log.3",
                                                     "desktop.log.4"));
  EXPECT_EQ(dir.read("desktop.log"), kMarker + "x\n");
  EXPECT_EQ(fs::file_size(dir / "desktop.log.1"), kCap);
  EXPECT_EQ(dir.read("desktop.log.2"), "archive 1\n");
  EXPECT_EQ(dir.read("desktop.log.3"), "archive 2\n");
  EXPECT_EQ(dir.read("desktop.log.4"), "archive 3\n");
}

}  // namespace
}  // namespace velmor
