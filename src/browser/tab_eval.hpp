// Running the relay's script in a tab and getting its value back: the
// protocol with the page runtime (eval_runtime.js), which keeps each outcome
// under a fresh random key. The host starts the script, polls every 100 ms
// for at most 90 s, then makes the page forget the key. One run is a state
// machine (EvalRun) fed with the replies as they come, so one poller can
// drive every run (tab_eval_runner.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "browser/tab_registry.hpp"

namespace velmor::browser {

inline constexpr std::chrono::seconds kEvalTimeLimit{90};
inline constexpr std::chrono::milliseconds kEvalPollPause{100};
inline constexpr std::chrono::seconds kEvalReplyWait{5};

// A result is limited by the bytes the relay receives: the UTF-8 of the
// value's JSON text, or of the page's failure message, at most 48 MiB. It
// must also fit the relay's 64 MiB line once escaped again as a JSON string
// there, with a mebibyte left for the rest of the reply; past either bound
// the answer is the size error. The page runtime holds the same figures
// (eval_runtime.js).
inline constexpr std::size_t kEvalResultLimit = std::size_t{48} << 20;
inline constexpr std::size_t kEvalLineRoom = std::size_t{63} << 20;
inline constexpr const char* kEvalResultTooLarge = "The script's result is too large to send (more than 48 MiB)";
inline constexpr const char* kEvalResultLineTooLong =
    "The script's result is too large to send (more than 63 MiB as written in the relay's line)";
// What a runtime record adds around its message (state, document id, names).
inline constexpr std::size_t kEvalRecordOverhead = 4096;
// The most a settled outcome takes in its page, as a poll would bring it
// back: a value's JSON text is within the result limit, a failure's message
// comes framed as a JSON string, which the page keeps within the line's
// room (its escapes can take up to six bytes a character). A "held" record
// of a larger size is no outcome of the runtime's: the reply is unreadable,
// and the host never reserves that room.
inline constexpr std::size_t kEvalHeldLimit = kEvalLineRoom;

inline constexpr const char* kEvalTabClosed = "The tab closed before the script finished";

// 16 random bytes as 32 lower-case hex digits.
std::string eval_key();

std::string build_eval_start_script(const std::string& key, const std::string& script);
// The bytes of UTF-8 one poll's reply carries at most: a larger settled
// outcome comes in slices of this size (the page runtime holds the same
// figure), so that the main thread never turns more than that into text in
// one callback.
inline constexpr std::size_t kEvalSliceBytes = std::size_t{4} << 20;

// The poll reads a settled outcome back only when it takes at most `room`
// bytes; a larger one stays in the page and the reply says how large it is.
// `from` is where the slice to read begins, in UTF-16 code units of the
// page's text (0 for the first).
std::string build_eval_poll_script(const std::string& key, std::size_t room, std::size_t from = 0);
std::string build_eval_forget_script(const std::string& key);

// A text in double quotes with backslash escapes, as error messages show
// what the page answered.
std::string quoted_text(std::string_view text);

struct EvalReply {
  // Held: settled, but larger than the poll's room, so still in the page.
  // Part: a slice of a settled outcome too large for one reply.
  enum class Kind { Pending, Done, Error, Held, Part, Missing, Unreadable, NoReply } kind = Kind::NoReply;
  std::optional<std::string> doc;
  std::optional<std::string> value;  // Done: the JSON text of the value; Part: the slice as it came
  std::string text;                  // Error: the page's message; Unreadable: the raw reply
  std::size_t size = 0;              // Held: the bytes a poll would bring back
  std::size_t next = 0;              // Part, not last: where the next slice begins
  bool last = false;                 // Part: the last slice, of a failure's literal when `failure`
  bool failure = false;
};

EvalReply parse_eval_reply(std::optional<std::string> reply);
// A reply while an outcome comes in slices: a "done" or "error" reply is its
// last slice, taken as it is (a failure's literal is decoded once whole);
// any other reply reads as parse_eval_reply reads it.
EvalReply parse_eval_slice(std::optional<std::string> reply);

// The start reply: started (with the document id when there was a reply), or
// the failure message.
Result<std::optional<std::string>> check_eval_started(const std::optional<std::string>& reply);

struct EvalStep {
  enum class Kind { Pending, Done, Failed } kind = Kind::Pending;
  std::optional<std::string> result;  // Done
  std::string message;                // Failed
};

EvalStep eval_step(EvalReply reply, bool same_document, std::uint64_t elapsed_seconds);

// The refusal of a result's text (a value's JSON text, a failure's message)
// past either limit above, naming the limit; nullptr when it fits.
const char* eval_result_too_large(std::string_view text);

// One evaluation of a script in the tab's web view.
struct EvalAnswer {
  bool window = true;               // false: the tab has no window (any more)
  std::optional<std::string> text;  // the reply text; none: no reply in time
};

// One request's run. The driver evaluates start_script(), hands its reply to
// on_start, then evaluates poll_script(room) and hands each reply to on_poll,
// pausing kEvalPollPause between a reply and the next poll, until done();
// then it evaluates forget_script() when forgets() says so and answers with
// outcome(). A run whose settled outcome was larger than the poll's room
// says so through held(): its next poll should have that much room. Once
// settled, the run no longer counts time: what is left is the host's wait.
// An outcome larger than a slice comes in several polls: reading() says a
// slice has come and more are to follow, with the same room.
class EvalRun {
 public:
  using Clock = std::chrono::steady_clock;
  EvalRun(const std::string& key, const std::string& script);

  const std::string& start_script() const { return start_; }
  std::string poll_script(std::size_t room) const;
  // The poll for the slice that begins at `from`.
  std::string poll_script(std::size_t room, std::size_t from) const;
  // Where the slice after this reply's begins, when the reply is a slice of
  // the outcome being read (of this document, further on than the last) and
  // more follow: the next can be asked for before this one is taken in.
  std::optional<std::size_t> next_slice(const EvalAnswer& answer) const;
  std::string forget_script() const;

  void on_start(const EvalAnswer& answer, Clock::time_point now);
  void on_poll(EvalAnswer answer, Clock::time_point now);
  // The tab's window went away while one of the run's evaluations was out.
  void on_closed();

  bool done() const { return outcome_.has_value(); }
  std::optional<std::size_t> held() const { return held_; }
  bool reading() const { return reading_ && !done(); }
  bool forgets() const { return forgets_; }
  const Outcome& outcome() const { return *outcome_; }
  Outcome take_outcome() { return std::move(*outcome_); }

 private:
  void finish(Outcome outcome, bool forget);

  std::string key_;
  std::string start_;
  std::optional<std::string> doc_;
  Clock::time_point t0_{};
  bool started_ = false;
  bool settled_ = false;
  bool forgets_ = false;
  std::optional<std::size_t> held_;
  // The slices read so far, in a buffer of the size the page gave, and
  // where the next begins.
  bool reading_ = false;
  std::string slices_;
  std::size_t next_ = 0;
  std::optional<Outcome> outcome_;
};

}  // namespace velmor::browser
