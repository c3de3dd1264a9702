// Running the relay's script in a tab and getting its value back. The page
// runtime (eval_runtime.js) keeps each outcome under a fresh random key; the
// host starts the script, polls every 100 ms for at most 90 s, then makes the
// page forget the key. The protocol works on two operations given to it, so
// it runs the same against a real web view and a stand-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "browser/tab_registry.hpp"

namespace velmor::browser {

inline constexpr std::chrono::seconds kEvalTimeLimit{90};
inline constexpr std::chrono::milliseconds kEvalPollPause{100};
inline constexpr std::chrono::seconds kEvalReplyWait{5};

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

EvalReply parse_eval_reply(const std::optional<std::string>& reply);

// The start reply: started (with the document id when there was a reply), or
// the failure message.
Result<std::optional<std::string>> check_eval_started(const std::optional<std::string>& reply);

struct EvalStep {
  enum class Kind { Pending, Done, Failed } kind = Kind::Pending;
  std::optional<std::string> result;  // Done
  std::string message;                // Failed
};

EvalStep eval_step(const EvalReply& reply, bool same_document, std::uint64_t elapsed_seconds);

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

// The whole run for one request; the outcome becomes the relay's answer.
Outcome run_eval(const EvalOps& ops, const std::string& key, const std::string& script);

}  // namespace velmor::browser
