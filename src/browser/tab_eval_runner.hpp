// The runs of every tab's script evaluations (tab_eval.hpp for one run's
// protocol): their places under the limits, the bytes of results the host
// holds at once, the poll loop that drives them, and the hand-over of their
// answers to the relay's writer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "browser/tab_eval.hpp"

namespace velmor::browser {

// Runs in flight at once: in one tab, and in all tabs together.
inline constexpr std::size_t kEvalRunsPerTab = 16;
inline constexpr std::size_t kEvalRunsInAll = 64;
// Bytes of results the host holds at once, from the poll that reads one out
// of its page until its answer is written to the relay's pipe: while the
// relay does not read, settled results wait in their pages. The main
// thread's copies while a reply crosses over come on top, a few times this
// at most.
inline constexpr std::size_t kEvalBytesHeld = std::size_t{96} << 20;
// Room every poll may take while no settled result waits for room: a small
// result comes back with the poll that finds it settled.
inline constexpr std::size_t kEvalQuickRoom = std::size_t{64} << 10;
// Room one poll at a time may take while no settled result waits for room
// and none is being read: a result of up to a slice that has settled by then
// comes back with that poll, rather than being found "held" and read one
// more evaluation (a round trip through the main thread and the web process)
// later. One slice at most, so that a poll left unanswered by a hung page
// holds no more than that, and what it reads is never sliced.
inline constexpr std::size_t kEvalOpenRoom = kEvalSliceBytes;

// The runs in flight, in each tab and in all, and the bytes of their
// results held. A run holds its place, and its answer's bytes, from its
// request until its answer is written to the relay's pipe, so the answers
// waiting for a relay that reads slowly are bounded by the same limits.
class EvalSlots {
 public:
  // Takes a place for a run in the tab; else the refusal's text.
  std::optional<std::string> take(const std::string& tab_id);
  // Gives the place back, with the bytes its answer held.
  void give_back(const std::string& tab_id, std::size_t bytes = 0);
  // Room for `bytes`: taken when it fits beside what is held, or when
  // nothing is held (a result larger than all the room still goes, alone).
  bool take_bytes(std::size_t bytes);
  // Bytes that are held already, whether or not they fit.
  void hold_bytes(std::size_t bytes);
  void give_back_bytes(std::size_t bytes);
  std::size_t bytes_held() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> per_tab_;
  std::size_t in_all_ = 0;
  std::size_t bytes_ = 0;
};

// The WARN "Built-in browser script failed: {}", with the message and the
// relay's ids clipped.
void log_eval_failure(const ipc::IpcEvent::BrowserEvalScript& request, std::string_view message);

// What the poll loop asks of the tabs and the relay. Each call returns at
// once; a reply comes back later through EvalLoop's on_* calls.
struct EvalLoopOps {
  enum class Call { Start, Poll };
  // Evaluates `script` in the tab window `label` for run `run`.
  std::function<void(std::uint64_t run, const std::string& label, const std::string& script, Call call)> evaluate;
  // Evaluates `script` in the window, if it is there, without a reply.
  std::function<void(const std::string& label, const std::string& script)> evaluate_without_reply;
  // Looks whether the window is still there: on_closed(run) when it is not.
  std::function<void(std::uint64_t run, const std::string& label)> probe;
  // Hands the answer over; false when it must wait (the answer is kept).
  std::function<bool(std::optional<ipc::IpcCommand>& answer, std::function<void()> sent)> hand_over;
  std::function<std::string()> new_key;
};

// Every run in flight, driven by one thread: it feeds the replies in as they
// come and calls advance() whenever due() comes. A run has at most one
// evaluation out at a time. A settled result waits in its page until the
// host has room for its bytes (EvalSlots), in the order the runs found out,
// and is read out of it, in slices, while no other is being read.
class EvalLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // How often answers that wait for the writer's queue, and results that
  // wait for room, are looked at again.
  static constexpr std::chrono::milliseconds kRetry{20};

  EvalLoop(std::shared_ptr<EvalSlots> slots, EvalLoopOps ops) : slots_(std::move(slots)), ops_(std::move(ops)) {}

  // A request whose place in `slots` is taken already.
  void on_request(ipc::IpcEvent::BrowserEvalScript request, Clock::time_point now);
  void on_started(std::uint64_t run, EvalAnswer answer, Clock::time_point now);
  void on_polled(std::uint64_t run, EvalAnswer answer, Clock::time_point now);
  void on_closed(std::uint64_t run);
  // Counts waits that ran out as absent replies, sends the polls that are
  // due, and answers the runs that are done.
  void advance(Clock::time_point now);
  // When advance() is next due (max when nothing waits on time).
  Clock::time_point due(Clock::time_point now) const;
  std::size_t runs() const { return runs_.size(); }

 private:
  struct Run {
    ipc::IpcEvent::BrowserEvalScript request;
    std::string label;
    EvalRun eval;
    bool out = true;                 // an evaluation of this run is out
    bool polling = false;            // the start has been answered (or given up on)
    Clock::time_point sent_at;       // when the evaluation that is out was submitted
    Clock::time_point waited_until;  // the end of the last 5 s wait counted as no reply
    Clock::time_point next_poll;
    std::size_t room = 0;            // bytes taken for the poll that is out, or granted for the next (all slices)
    bool open = false;               // the poll that is out took the open room
    bool granted = false;            // a held result has its room
    bool counted = false;            // the answer's bytes are held
    std::size_t bytes = 0;           // ... that many
    std::optional<ipc::IpcCommand> answer;  // made once the run is done, until it is handed over
  };

  // The poll for the run's next slice, or for the one that begins at `from`.
  void send_poll(std::uint64_t id, Run& run, Clock::time_point now, std::optional<std::size_t> from = std::nullopt);
  // The poll's room: granted for a held result, else the open room, the
  // quick room or none.
  std::size_t poll_room(Run& run);
  // A held result is being read.
  bool reading() const;
  // The run's poll no longer holds the open room.
  void close_open(Run& run);
  // Once the run is done: its answer's bytes held, its poll's room given back.
  void account(Run& run);

  std::shared_ptr<EvalSlots> slots_;
  EvalLoopOps ops_;
  std::map<std::uint64_t, Run> runs_;
  std::deque<std::uint64_t> waiting_room_;  // held runs, in the order they found out
  bool open_out_ = false;                   // a poll that took the open room is out
  std::uint64_t next_id_ = 1;
};

}  // namespace velmor::browser
