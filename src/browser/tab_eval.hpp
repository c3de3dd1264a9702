// Running the relay's script in a tab and getting its value back. The page
// runtime (eval_runtime.js) keeps each outcome under a fresh random key; the
// host starts the script, polls every 100 ms for at most 90 s, then makes the
// page forget the key. One run is a state machine (EvalRun) fed with the
// replies as they come, so one poller can drive every run; run_eval drives a
// single run through two blocking operations, for a stand-in web view.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/bounded_channel.hpp"
#include "browser/tab_registry.hpp"

namespace velmor::browser {

inline constexpr std::chrono::seconds kEvalTimeLimit{90};
inline constexpr std::chrono::milliseconds kEvalPollPause{100};
inline constexpr std::chrono::seconds kEvalReplyWait{5};

// A result travels to the relay in one line of its standard input, escaped
// once more as a JSON string; 48 MiB of it leaves room under the relay's
// 64 MiB line. The page runtime holds the same figure (eval_runtime.js).
inline constexpr std::size_t kEvalResultLimit = std::size_t{48} << 20;
inline constexpr const char* kEvalResultTooLarge = "The script's result is too large to send (more than 48 MiB)";
// What a runtime record adds around its message (state, document id, names).
inline constexpr std::size_t kEvalRecordOverhead = 4096;

// Runs in flight at once: in one tab, and in all tabs together.
inline constexpr std::size_t kEvalRunsPerTab = 16;
inline constexpr std::size_t kEvalRunsInAll = 64;

// The runs in flight, in each tab and in all. A run holds its place from
// its request until the relay's writer has taken its answer, so the answers
// waiting for a relay that reads slowly are bounded by the same limits.
class EvalSlots {
 public:
  // Takes a place for a run in the tab; else the refusal's text.
  std::optional<std::string> take(const std::string& tab_id);
  void give_back(const std::string& tab_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::size_t> per_tab_;
  std::size_t in_all_ = 0;
};

// A command for the relay, with what to run once the relay's writer has
// taken it (nothing when empty).
struct OutgoingCommand {
  ipc::IpcCommand command;
  std::function<void()> sent;
};

// Hands an answer over without waiting: queued on `queue` with `sent`, or,
// when the queue is closed, given to `send_directly` and then `sent` run.
// False when the queue is full: `answer` stays with the caller, to be
// handed over later.
bool hand_over_answer(Sender<OutgoingCommand>& queue, std::optional<ipc::IpcCommand>& answer,
                      std::function<void()> sent, const std::function<void(ipc::IpcCommand)>& send_directly);

inline constexpr const char* kEvalTabClosed = "The tab closed before the script finished";

// 16 random bytes as 32 lower-case hex digits.
std::string eval_key();

std::string build_eval_start_script(const std::string& key, const std::string& script);
std::string build_eval_poll_script(const std::string& key);
std::string build_eval_forget_script(const std::string& key);

// A text in double quotes with backslash escapes, as error messages show
// what the page answered.
std::string quoted_text(std::string_view text);

struct EvalReply {
  enum class Kind { Pending, Done, Error, Missing, Unreadable, NoReply } kind = Kind::NoReply;
  std::optional<std::string> doc;
  std::optional<std::string> value;  // Done: the JSON text of the value
  std::string text;                  // Error: the page's message; Unreadable: the raw reply
};

EvalReply parse_eval_reply(std::optional<std::string> reply);

// The start reply: started (with the document id when there was a reply), or
// the failure message.
Result<std::optional<std::string>> check_eval_started(const std::optional<std::string>& reply);

struct EvalStep {
  enum class Kind { Pending, Done, Failed } kind = Kind::Pending;
  std::optional<std::string> result;  // Done
  std::string message;                // Failed
};

EvalStep eval_step(EvalReply reply, bool same_document, std::uint64_t elapsed_seconds);

// The bytes `text` takes once written as a JSON string (quotes included), as
// the reply to the relay carries it.
std::size_t json_string_size(std::string_view text);

// One evaluation of a script in the tab's web view.
struct EvalAnswer {
  bool window = true;               // false: the tab has no window (any more)
  std::optional<std::string> text;  // the reply text; none: no reply in time
};

struct EvalOps {
  std::function<EvalAnswer(const std::string& script)> evaluate;
  std::function<void(const std::string& script)> evaluate_without_reply;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// One request's run. The driver evaluates start_script(), hands its reply to
// on_start, then evaluates poll_script() and hands each reply to on_poll,
// pausing kEvalPollPause between a reply and the next poll, until done();
// then it evaluates forget_script() when forgets() says so and answers with
// outcome().
class EvalRun {
 public:
  using Clock = std::chrono::steady_clock;
  EvalRun(const std::string& key, const std::string& script);

  const std::string& start_script() const { return start_; }
  const std::string& poll_script() const { return poll_; }
  std::string forget_script() const;

  void on_start(const EvalAnswer& answer, Clock::time_point now);
  void on_poll(EvalAnswer answer, Clock::time_point now);
  // The tab's window went away while one of the run's evaluations was out.
  void on_closed();

  bool done() const { return outcome_.has_value(); }
  bool forgets() const { return forgets_; }
  const Outcome& outcome() const { return *outcome_; }
  Outcome take_outcome() { return std::move(*outcome_); }

 private:
  void finish(Outcome outcome, bool forget);

  std::string key_;
  std::string start_;
  std::string poll_;
  std::optional<std::string> doc_;
  Clock::time_point t0_{};
  bool started_ = false;
  bool forgets_ = false;
  std::optional<Outcome> outcome_;
};

// The whole run for one request; the outcome becomes the relay's answer.
Outcome run_eval(const EvalOps& ops, const std::string& key, const std::string& script);

}  // namespace velmor::browser
