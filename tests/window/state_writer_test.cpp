#include "window/state_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "support/temp_dir.hpp"

namespace velmor::window {
namespace {

namespace fs = std::filesystem;
using velmor::testing::TempDir;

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

}  // namespace
}  // namespace velmor::window
