// The commands that wait for one relay to read them, in the order they were
// queued, between every sender and that relay's stdin writer. A relay is a
// Node program: it stops reading whenever its own event loop is busy, and
// whatever the host has to say meanwhile waits here rather than in a sender,
// so that no sender (the event loop, the main thread, the script runner)
// ever waits on the relay. What waits is bounded in bytes; only what would
// pass the bound is dropped, and the drops of one pause are said in one WARN.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sidecar/messages.hpp"

namespace velmor::sidecar {

// What may wait for a relay besides the script results: some thousands of
// tab lists and navigation reports, or a few screenshots.
inline constexpr std::size_t kCommandQueueBytes = std::size_t{32} << 20;
// What a queued command costs besides its line: its record and its place.
inline constexpr std::size_t kQueuedCommandOverhead = 256;

// How a command counts against the queue's bound.
enum class Room {
  // Its line counts against the bound: a command that does not fit beside
  // what waits is dropped (one larger than the bound goes when nothing waits).
  Bounded,
  // Always taken: its bytes are bounded elsewhere (a script's result holds
  // room of the script runner's until it is written), or it is the one STOP.
  Reserved,
};

enum class QueueRefusal {
  Closed,    // the relay's writer has ended: the relay is gone
  Full,      // no room for a bounded command: dropped, and counted for the pause's WARN
  Stopping,  // the host is stopping the relay (or has stopped it): said once, at INFO
};

// One relay's queue. Every call returns at once except next(), which only
// the writer calls. A command's `written` hook runs exactly once: after its
// line is in the relay's pipe, or when it is refused or dropped (so that room
// held for it elsewhere always comes back); never under the queue's lock.
class CommandQueue {
 public:
  explicit CommandQueue(std::size_t bound) : bound_(bound) {}
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  std::expected<void, QueueRefusal> push(ipc::IpcCommand command, std::function<void()> written = {},
                                         Room room = Room::Bounded);

  // ---- the stdin writer's side
  struct Entry {
    ipc::IpcCommand command;
    std::function<void()> written;
  };
  // The next command, waiting for one; none once the queue is closed. Its
  // bytes leave the bound as it is taken.
  std::optional<Entry> next();
  // Its line is in the pipe. Runs its hook; once nothing waits any more, the
  // pause (if one began) is over and its drops are said.
  void written(Entry entry);
  // The pipe refused the line: the relay is gone. Logs the failure (an ERROR,
  // unless the host is stopping the relay) and closes the queue.
  void write_failed(Entry entry, const std::string& failure);

  // ---- the manager's side
  // Queues STOP behind what waits and refuses every later command: the host
  // is stopping the relay. Nothing on a queue that is closed already.
  void begin_stop();
  // Refuses every later command and drops what waits (their hooks run); a
  // pause's drops are said. The writer ends.
  void close();

  // Bytes of bounded commands waiting now.
  std::size_t bytes_waiting() const;

 private:
  // What to say once the lock is let go.
  struct Said {
    std::uint64_t dropped = 0;  // the pause's drops, when it has ended
    bool stopping = false;      // the stop's one line
  };
  Said end_pause_locked();
  Said stopping_locked();
  void say(const Said& said) const;

  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  struct Waiting {
    Entry entry;
    std::size_t bytes = 0;  // counted against the bound (0 for Reserved)
  };
  std::deque<Waiting> waiting_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool stopping_ = false;
  bool said_stopping_ = false;
  // A pause, as counted here, runs from the first command dropped for want of
  // room until nothing waits any more (the relay has read all that waited)
  // or the queue closes.
  bool paused_ = false;
  std::uint64_t dropped_ = 0;
};

// The bytes a bounded command counts: its line as the relay reads it, and
// its record's overhead.
std::size_t queued_bytes(const ipc::IpcCommand& command);

// The place of the queue of whichever relay a manager holds: handed out
// without the manager's lock, since it is made once with the manager and only
// its content changes (under its own lock, for one copy).
struct CommandSlot {
  std::mutex mutex;
  std::shared_ptr<CommandQueue> queue;  // none before the first start
};

}  // namespace velmor::sidecar
