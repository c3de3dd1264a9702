#include "window/state_writer.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/task.hpp"
#include "log/log.hpp"

namespace velmor::window {
namespace {

struct Change {
  std::filesystem::path data_root;
  std::function<bool(SidepanelState&)> change;
  std::function<void(const SidepanelState&)> done;
};

// The queue is held only to add or take entries, never across file work.
struct Queue {
  std::mutex mutex;
  std::condition_variable applied;
  std::deque<Change> pending;
  bool writer_running = false;
  std::uint64_t queued = 0;
  std::uint64_t finished = 0;
  // The data roots of the batch the writer is applying now.
  std::vector<std::filesystem::path> in_progress;
  // Records whose write failed, by data root: what the file should hold.
  std::map<std::filesystem::path, SidepanelState> unsaved;
  // Data roots whose state file is a directory, once that has been said:
  // each save there is given up, and one WARN says so, not one per save.
  std::set<std::filesystem::path> blocked;
};

// Never destroyed: the writer may still be at work while the program exits.
Queue& queue() {
  static Queue* instance = new Queue;
  return *instance;
}

std::optional<SidepanelState> unsaved_record(const std::filesystem::path& root) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  auto found = q.unsaved.find(root);
  if (found == q.unsaved.end()) return std::nullopt;
  return found->second;
}

// Whether a save there is blocked by a directory in the file's place, as
// read now; the first blocked save of a run of them is named in one WARN.
void note_blocked_save(const std::filesystem::path& root, bool blocked, bool saving) {
  bool first = false;
  {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    if (!blocked) {
      q.blocked.erase(root);
      return;
    }
    if (saving) first = q.blocked.insert(root).second;
  }
  if (first) {
    log::warn(log::kWindow, fmt::format("Failed to save sidepanel state: {}: {}", sidepanel_state_path(root).string(),
                                        os_error_text(EISDIR)));
  }
}

void set_unsaved_record(const std::filesystem::path& root, const std::optional<SidepanelState>& state) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  if (state) {
    q.unsaved.insert_or_assign(root, *state);
  } else {
    q.unsaved.erase(root);
  }
}

// Applies consecutive changes to one data root with a single read and at most
// one write.
void apply_batch(std::vector<Change>& batch) {
  std::size_t begin = 0;
  while (begin < batch.size()) {
    std::size_t end = begin;
    while (end < batch.size() && batch[end].data_root == batch[begin].data_root) ++end;
    const auto& root = batch[begin].data_root;
    with_state_file_lock([&] {
      const StoredState stored = read_sidepanel_state(root);
      // After a failed write the file is stale: the changes build on what it
      // should have held.
      const std::optional<SidepanelState> held = unsaved_record(root);
      SidepanelState state = held ? *held : stored.state;
      bool touched = held.has_value();
      for (std::size_t i = begin; i < end; ++i) touched = batch[i].change(state) || touched;
      state = state.clamped();
      const bool differs = !stored.valid || !(state == stored.state);
      note_blocked_save(root, !stored.replaceable, touched && differs);
      if (!stored.replaceable || !differs) {
        // A directory in the file's place takes nothing (nor is a write
        // tried: the rename cannot replace it); a record the file already
        // holds needs no write.
        set_unsaved_record(root, std::nullopt);
      } else if (touched) {
        set_unsaved_record(root, save_state_file(root, state) ? std::nullopt : std::optional(state));
      }
      for (std::size_t i = begin; i < end; ++i) {
        if (batch[i].done) batch[i].done(state);
      }
    });
    begin = end;
  }
}

void run_writer() {
  Queue& q = queue();
  while (true) {
    std::vector<Change> batch;
    {
      std::lock_guard lock(q.mutex);
      q.in_progress.clear();
      if (q.pending.empty()) {
        q.writer_running = false;
        q.applied.notify_all();
        return;
      }
      batch.assign(std::make_move_iterator(q.pending.begin()), std::make_move_iterator(q.pending.end()));
      q.pending.clear();
      for (const auto& change : batch) q.in_progress.push_back(change.data_root);
    }
    try {
      apply_batch(batch);
    } catch (const std::exception& error) {
      log::error(log::kWindow, std::string("Sidepanel state change failed: ") + error.what());
    }
    std::lock_guard lock(q.mutex);
    q.finished += batch.size();
    q.applied.notify_all();
  }
}

}  // namespace

void submit_state_change(std::filesystem::path data_root, std::function<bool(SidepanelState&)> change,
                         std::function<void(const SidepanelState&)> done) {
  Queue& q = queue();
  bool start = false;
  {
    std::lock_guard lock(q.mutex);
    q.pending.push_back(Change{std::move(data_root), std::move(change), std::move(done)});
    ++q.queued;
    start = !std::exchange(q.writer_running, true);
  }
  if (!start) return;
  if (auto spawned = spawn_task(run_writer, "velmor-state"); !spawned) {
    // No thread to be had: apply here rather than lose the change.
    log::warn(log::kWindow, "Sidepanel state writer could not start: " + spawned.error().text());
    run_writer();
  }
}

void flush_state_changes() {
  Queue& q = queue();
  std::unique_lock lock(q.mutex);
  const std::uint64_t target = q.queued;
  q.applied.wait(lock, [&] { return q.finished >= target; });
}

bool finish_state_changes(std::chrono::milliseconds bound) {
  Queue& q = queue();
  std::vector<std::filesystem::path> retry;
  {
    std::lock_guard lock(q.mutex);
    for (const auto& [root, state] : q.unsaved) retry.push_back(root);
  }
  // A change that changes nothing: its batch writes the held record again.
  for (auto& root : retry) submit_state_change(std::move(root), [](SidepanelState&) { return false; });

  std::unique_lock lock(q.mutex);
  const std::uint64_t target = q.queued;
  const bool done = q.applied.wait_for(lock, bound, [&] { return q.finished >= target; });

  std::vector<std::filesystem::path> named;
  std::vector<std::string> missing;
  auto name = [&](const std::filesystem::path& root, std::string_view why) {
    if (std::find(named.begin(), named.end(), root) != named.end()) return;
    named.push_back(root);
    missing.push_back(fmt::format("{} ({})", sidepanel_state_path(root).string(), why));
  };
  if (!done) {
    const std::string why = fmt::format("still being written after {} ms", bound.count());
    for (const auto& root : q.in_progress) name(root, why);
    for (const auto& change : q.pending) name(change.data_root, why);
  }
  for (const auto& [root, state] : q.unsaved) name(root, "its last write failed");
  lock.unlock();
  if (missing.empty()) return true;
  log::warn(log::kWindow, fmt::format("Leaving without the sidepanel state saved: {}", fmt::join(missing, ", ")));
  return false;
}

}  // namespace velmor::window
