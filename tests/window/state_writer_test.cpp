#include "window/state_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace velmor::window {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using velmor::testing::LogCapture;
using velmor::testing::TempDir;

bool move_to(SidepanelState& s, double x) {
  s.mode = SidepanelMode::floating;
  s.x = x;
  return true;
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(StateWriter, ABurstOfChangesIsAppliedInOrderWithFewWrites) {
  TempDir tmp;
  constexpr int kChanges = 5000;
  std::mutex seen_mutex;
  std::vector<double> seen;  // x as each change's `done` saw it
  for (int i = 0; i < kChanges; ++i) {
    submit_state_change(
        tmp.path(),
        [i](SidepanelState& s) {
          // Order matters: each change checks the one before it.
          if (s.x != 100 + i) s.y = -1;
          s.x += 1;
          s.mode = i % 2 ? SidepanelMode::floating : SidepanelMode::dockedLeft;
          return true;
        },
        [&](const SidepanelState& s) {
          std::lock_guard lock(seen_mutex);
          seen.push_back(s.x);
        });
  }
  flush_state_changes();
  const SidepanelState state = SidepanelState::load(tmp.path());
  EXPECT_EQ(state.x, 100 + kChanges);
  EXPECT_EQ(state.y, 100);  // reset to 100 by the clamp had any change run out of order
  EXPECT_EQ(state.mode, SidepanelMode::floating);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kChanges));
  // Changes queued together share one read and one write, so their `done`
  // sees the batch's result: fewer distinct records than changes.
  EXPECT_LT(std::set<double>(seen.begin(), seen.end()).size(), static_cast<std::size_t>(kChanges));
  EXPECT_EQ(seen.back(), 100 + kChanges);
}

TEST(StateWriter, WritesOnlyWhenTheRecordChanges) {
  TempDir tmp;
  const fs::path file = sidepanel_state_path(tmp.path());

  // No file yet and nothing to change: still nothing on disk.
  submit_state_change(tmp.path(), [](SidepanelState&) { return false; });
  flush_state_changes();
  EXPECT_FALSE(fs::exists(file));

  // A change that keeps the defaults replaces a missing file.
  submit_state_change(tmp.path(), [](SidepanelState& s) {
    s.mode = SidepanelMode::dockedRight;
    return true;
  });
  flush_state_changes();
  ASSERT_TRUE(fs::exists(file));
  const ino_t written = inode_of(file);

  // Setting what is already there, or a value the clamp takes back, writes nothing.
  submit_state_change(tmp.path(), [](SidepanelState& s) {
    s.width = 100;  // below the minimum: back to 420
    s.always_on_top = true;
    return true;
  });
  flush_state_changes();
  EXPECT_EQ(inode_of(file), written);

  submit_state_change(tmp.path(), [](SidepanelState& s) {
    s.push_enabled = true;
    return true;
  });
  flush_state_changes();
  EXPECT_NE(inode_of(file), written);
  EXPECT_TRUE(SidepanelState::load(tmp.path()).push_enabled);
}

TEST(StateWriter, ACorruptedFileIsReplacedByTheNextChange) {
  TempDir tmp;
  tmp.write("sidepanel-state.json", "{\"mode\":");
  submit_state_change(tmp.path(), [](SidepanelState&) { return true; });
  flush_state_changes();
  EXPECT_EQ(window::parse_sidepanel_state(tmp.read("sidepanel-state.json")).value(), SidepanelState{});
}

TEST(StateWriter, ChangesToDifferentDataRootsStayApart) {
  TempDir a;
  TempDir b;
  for (int i = 0; i < 100; ++i) {
    submit_state_change(i % 2 ? a.path() : b.path(), [](SidepanelState& s) {
      s.x += 1;
      return true;
    });
  }
  flush_state_changes();
  EXPECT_EQ(SidepanelState::load(a.path()).x, 150);
  EXPECT_EQ(SidepanelState::load(b.path()).x, 150);
}

TEST(StateWriter, AnyFileButADirectoryIsReplacedByTheNextChange) {
  // What cannot be read gives the defaults with one WARN, and the next change
  // puts a record in its place. A link is replaced itself: what it points to
  // stays as it was.
  struct Case {
    std::string name;
    std::function<void(const TempDir& tmp, const fs::path& file)> make;
  };
  const std::vector<Case> cases = {
      {"a link to a file elsewhere",
       [](const TempDir& tmp, const fs::path& file) {
         tmp.write("elsewhere.json", "{\"mode\": \"dockedLeft\"}");
         fs::create_symlink(tmp / "elsewhere.json", file);
       }},
      {"a dangling link", [](const TempDir& tmp, const fs::path& file) { fs::create_symlink(tmp / "gone", file); }},
      {"a link to a directory",
       [](const TempDir& tmp, const fs::path& file) {
         fs::create_directories(tmp / "a-directory");
         fs::create_symlink(tmp / "a-directory", file);
       }},
      {"a FIFO", [](const TempDir&, const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"larger than the read limit",
       [](const TempDir&, const fs::path& file) { std::ofstream(file) << std::string(70'000, ' ') << "{}"; }},
      {"no permission",
       [](const TempDir&, const fs::path& file) {
         std::ofstream(file) << "{}";
         fs::permissions(file, fs::perms::none);
       }},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path root = tmp / "velmor";
    const fs::path file = sidepanel_state_path(root);
    fs::create_directories(root);
    c.make(tmp, file);
    if (c.name == "no permission" && ::access(file.c_str(), R_OK) == 0) continue;  // root reads anything
    LogCapture logs;
    submit_state_change(root, [](SidepanelState& s) { return move_to(s, 5); });
    flush_state_changes();
    EXPECT_THAT(logs.matching(file.string()), ElementsAre(HasSubstr("Sidepanel state file unreadable, using "
                                                                    "defaults: " + file.string() + ": ")))
        << c.name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << c.name;
    SidepanelState expected;
    move_to(expected, 5);
    EXPECT_EQ(SidepanelState::load(root), expected) << c.name;
    if (fs::exists(tmp / "elsewhere.json")) {
      EXPECT_EQ(tmp.read("elsewhere.json"), "{\"mode\": \"dockedLeft\"}");
    }
    if (fs::exists(tmp / "a-directory")) {
      EXPECT_TRUE(fs::is_empty(tmp / "a-directory")) << c.name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1) << c.name;
  }
}

// The saves given up there are said once, naming the file, however many
// come; nothing is held for the exit.
TEST(StateWriter, ADirectoryInTheFilesPlaceIsLeftAloneWithOneWarning) {
  TempDir tmp;
  const fs::path file = sidepanel_state_path(tmp.path());
  fs::create_directories(file / "inside");
  LogCapture logs;
  for (double x : {5.0, 6.0, 7.0}) {
    submit_state_change(tmp.path(), [x](SidepanelState& s) { return move_to(s, x); });
    flush_state_changes();
  }
  EXPECT_TRUE(fs::is_directory(file / "inside"));
  EXPECT_THAT(logs.matching("Failed to save sidepanel state"),
              ElementsAre(HasSubstr("WARN velmor_lib::window: Failed to save sidepanel state: " + file.string() +
                                    ": Is a directory (os error 21)")));
  // That one and the read's "unreadable", said once too.
  EXPECT_EQ(logs.matching(file.string()).size(), 2u) << logs.all();
  EXPECT_TRUE(finish_state_changes(std::chrono::seconds(30)));
}

// Once the directory has gone and a save has worked, a directory that comes
// back is a new run of given-up saves: said again, once.
TEST(StateWriter, ADirectoryThatComesBackAfterAGoodSaveIsSaidAgain) {
  TempDir tmp;
  const fs::path file = sidepanel_state_path(tmp.path());
  LogCapture logs;
  auto save = [&](double x) {
    submit_state_change(tmp.path(), [x](SidepanelState& s) { return move_to(s, x); });
    flush_state_changes();
  };
  const auto warnings = [&] { return logs.matching("Failed to save sidepanel state: " + file.string()).size(); };

  fs::create_directories(file / "inside");
  save(5);
  save(6);
  EXPECT_EQ(warnings(), 1u) << logs.all();

  fs::remove_all(file);
  save(7);
  EXPECT_EQ(SidepanelState::load(tmp.path()).x, 7);
  EXPECT_EQ(warnings(), 1u) << logs.all();

  fs::remove(file);
  fs::create_directories(file / "inside");
  save(8);
  save(9);
  EXPECT_EQ(warnings(), 2u) << logs.all();
  EXPECT_TRUE(fs::is_directory(file / "inside"));
  EXPECT_TRUE(finish_state_changes(std::chrono::seconds(30)));
}

TEST(StateWriter, AFailedWriteIsTriedAgainWithTheNextChangeAndAtTheEnd) {
  // A data root that cannot be made fails every save, as a full disk does,
  // and is cleared as easily.
  TempDir tmp;
  const fs::path root = tmp / "velmor";
  auto block = [&] {
    fs::remove_all(root);
    tmp.write("velmor", "");
  };
  auto unblock = [&] { fs::remove(root); };
  LogCapture logs;

  block();
  std::vector<SidepanelState> seen;
  submit_state_change(root, [](SidepanelState& s) { return move_to(s, 5); },
                      [&](const SidepanelState& s) { seen.push_back(s); });
  flush_state_changes();
  EXPECT_THAT(logs.matching("Failed to create sidepanel state dir"), ElementsAre(HasSubstr("Not a directory")));
  // The window goes on with the change all the same.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].x, 5);

  // The next change builds on the record that was not written, and writes both.
  unblock();
  submit_state_change(root, [](SidepanelState& s) {
    s.y = 7;
    return true;
  });
  flush_state_changes();
  SidepanelState expected;
  move_to(expected, 5);
  expected.y = 7;
  EXPECT_EQ(SidepanelState::load(root), expected);

  // A change that fails and is followed by none is written at the end.
  block();
  submit_state_change(root, [](SidepanelState& s) { return move_to(s, 9); });
  flush_state_changes();
  unblock();
  EXPECT_TRUE(finish_state_changes(std::chrono::seconds(30)));
  expected = SidepanelState{};
  move_to(expected, 9);
  EXPECT_EQ(SidepanelState::load(root), expected);

  // Still failing at the end: named in the WARN, and still held.
  block();
  submit_state_change(root, [](SidepanelState& s) { return move_to(s, 11); });
  EXPECT_FALSE(finish_state_changes(std::chrono::seconds(30)));
  EXPECT_THAT(logs.matching("Leaving without the sidepanel state saved"),
              ElementsAre(HasSubstr("WARN velmor_lib::window: Leaving without the sidepanel state saved: " +
                                    sidepanel_state_path(root).string() + " (its last write failed)\n")));
  unblock();
  EXPECT_TRUE(finish_state_changes(std::chrono::seconds(30)));
  EXPECT_EQ(SidepanelState::load(root).x, 11);
}

TEST(StateWriter, LeavingWaitsForTheWriterOnlySoLong) {
  TempDir tmp;
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  LogCapture logs;
  // A write that hangs, as on a disk that stopped answering.
  submit_state_change(tmp.path(), [&](SidepanelState& s) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return move_to(s, 5);
  });
  submit_state_change(tmp.path(), [](SidepanelState& s) { return move_to(s, 6); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(finish_state_changes(std::chrono::milliseconds(200)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_THAT(logs.matching("Leaving without the sidepanel state saved"),
              ElementsAre(HasSubstr("Leaving without the sidepanel state saved: " +
                                    sidepanel_state_path(tmp.path()).string() +
                                    " (still being written after 200 ms)\n")));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  flush_state_changes();
  EXPECT_EQ(SidepanelState::load(tmp.path()).x, 6);
}

}  // namespace
}  // namespace velmor::window
