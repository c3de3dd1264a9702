#include "sidecar/command_queue.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/chunked_writer.hpp"
#include "log/log.hpp"

namespace velmor::sidecar {
namespace {

// Said once per stop, the first time a command is refused or left unwritten
// because the host is stopping the relay: a stop the host asked for is no error.
constexpr std::string_view kStoppingText = "The sidecar is being stopped: commands for it are no longer sent";

void run_hook(std::function<void()>& hook) {
  if (hook) std::exchange(hook, {})();
}

}  // namespace

std::size_t queued_bytes(const ipc::IpcCommand& command) {
  // Measured the way the writer writes it, in small pieces and into no
  // string of its own: a screenshot's data is megabytes.
  std::size_t size = 0;
  ChunkedWriter count(1024, [&size](std::string_view piece) {
    size += piece.size();
    return true;
  });
  (void)ipc::write_command_line(command, count);
  return size + kQueuedCommandOverhead;
}

std::expected<void, QueueRefusal> CommandQueue::push(ipc::IpcCommand command, std::function<void()> written,
                                                     Room room) {
  const std::size_t bytes = room == Room::Bounded ? queued_bytes(command) : 0;
  std::optional<QueueRefusal> refused;
  Said said;
  {
    std::lock_guard lock(mutex_);
    if (closed_ && !stopping_) {
      refused = QueueRefusal::Closed;
    } else if (stopping_) {
      refused = QueueRefusal::Stopping;
      said = stopping_locked();
    } else if (bytes_ != 0 && bytes > bound_ - std::min(bytes_, bound_)) {
      // (When no bounded command waits, one larger than the whole bound still
      // goes, alone: the relay's line limit bounds it.)
      refused = QueueRefusal::Full;
      paused_ = true;
      ++dropped_;
    } else {
      bytes_ += bytes;
      waiting_.push_back(Waiting{Entry{std::move(command), std::move(written)}, bytes});
      not_empty_.notify_one();
      return {};
    }
  }
  say(said);
  run_hook(written);
  return std::unexpected(*refused);
}

std::optional<CommandQueue::Entry> CommandQueue::next() {
  std::unique_lock lock(mutex_);
  not_empty_.wait(lock, [this] { return closed_ || !waiting_.empty(); });
  if (waiting_.empty()) return std::nullopt;
  Waiting front = std::move(waiting_.front());
  waiting_.pop_front();
  bytes_ -= front.bytes;
  return std::move(front.entry);
}

void CommandQueue::written(Entry entry) {
  run_hook(entry.written);
  Said said;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) said = end_pause_locked();
  }
  say(said);
}

void CommandQueue::write_failed(Entry entry, const std::string& failure) {
  bool stopping = false;
  Said said;
  {
    std::lock_guard lock(mutex_);
    stopping = stopping_;
    // The relay ended while the host stopped it: the line it did not read
    // is the stop's, no error.
    if (stopping) said = stopping_locked();
  }
  if (!stopping) log::error(log::kSidecar, fmt::format("Failed to write to sidecar stdin: {}", failure));
  say(said);
  run_hook(entry.written);
  close();
}

void CommandQueue::begin_stop() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  stopping_ = true;
  waiting_.push_back(Waiting{Entry{ipc::IpcCommand::Stop{}, {}}, 0});
  not_empty_.notify_one();
}

void CommandQueue::close() {
  std::deque<Waiting> dropped;
  Said said;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(waiting_);
    bytes_ = 0;
    said = end_pause_locked();
    if (!dropped.empty() && stopping_) said.stopping = stopping_locked().stopping;
    not_empty_.notify_all();
  }
  say(said);
  for (auto& waiting : dropped) run_hook(waiting.entry.written);
}

std::size_t CommandQueue::bytes_waiting() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

CommandQueue::Said CommandQueue::end_pause_locked() {
  Said said;
  if (!paused_) return said;
  paused_ = false;
  said.dropped = std::exchange(dropped_, 0);
  return said;
}

CommandQueue::Said CommandQueue::stopping_locked() {
  Said said;
  said.stopping = !std::exchange(said_stopping_, true);
  return said;
}

void CommandQueue::say(const Said& said) const {
  if (said.dropped > 0) {
    log::warn(log::kSidecar,
              fmt::format("Dropped {} commands for the sidecar while it was not reading: they did not fit the {} "
                          "bytes that may wait for it",
                          said.dropped, bound_));
  }
  if (said.stopping) log::info(log::kSidecar, std::string(kStoppingText));
}

}  // namespace velmor::sidecar
