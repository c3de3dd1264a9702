#include "window/state_writer.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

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
};

// Never destroyed: the writer may still be at work while the program exits.
Queue& queue() {
  static Queue* instance = new Queue;
  return *instance;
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
      SidepanelState state = stored.state;
      bool touched = false;
      for (std::size_t i = begin; i < end; ++i) touched = batch[i].change(state) || touched;
      state = state.clamped();
      if (touched && stored.replaceable && (!stored.valid || !(state == stored.state))) {
        save_state_file(root, state);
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
      if (q.pending.empty()) {
        q.writer_running = false;
        q.applied.notify_all();
        return;
      }
      batch.assign(std::make_move_iterator(q.pending.begin()), std::make_move_iterator(q.pending.end()));
      q.pending.clear();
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

}  // namespace velmor::window
