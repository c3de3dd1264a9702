#include "browser/tab_eval.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_string.hpp"
#include "base/utf8.hpp"

namespace velmor::browser {
namespace {

constexpr const char* kNavigated = "The page navigated or reloaded before the script finished";

std::string json_string(const std::string& text) { return nlohmann::json(text).dump(); }

std::optional<nlohmann::json> parse_json(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A settled value as the page's runtime writes it for a poll: "done", the
// document id and the value's JSON text, on lines of their own; a failure
// likewise as "error" and the page's message. Taken as it
// is: a parser would take several times longer over tens of megabytes. The
// reply is taken over when it is one (the head cut off in place), so the
// value is not copied into a second buffer of its size.
std::optional<EvalReply> read_settled_value(std::string& reply) {
  static constexpr std::string_view kDone = "done\n";
  static constexpr std::string_view kError = "error\n";
  const bool done = reply.starts_with(kDone);
  if (!done && !reply.starts_with(kError)) return std::nullopt;
  const std::string_view kHead = done ? kDone : kError;
  auto unreadable = [&reply] {
    EvalReply out;
    out.kind = EvalReply::Kind::Unreadable;
    out.text = std::move(reply);
    return out;
  };
  const std::size_t end = reply.find('\n', kHead.size());
  // A value's JSON text is never empty; a message may be.
  if (end == std::string::npos || (done && end + 1 == reply.size())) return unreadable();
  std::string_view doc(reply.data() + kHead.size(), end - kHead.size());
  if (doc.empty() || !std::ranges::all_of(doc, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return unreadable();
  }
  if (!is_valid_utf8(std::string_view(reply).substr(end + 1))) return unreadable();
  EvalReply out;
  out.kind = done ? EvalReply::Kind::Done : EvalReply::Kind::Error;
  out.doc = std::string(doc);
  reply.erase(0, end + 1);
  (done ? out.value.emplace() : out.text) = std::move(reply);
  return out;
}

}  // namespace

std::string eval_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string key;
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

std::string build_eval_start_script(const std::string& key, const std::string& script) {
  return "(function(){var R=window.__velmorEval;if(!R)return 'no-runtime';return R.begin(" + json_string(key) +
         ",(async function(){return (" + script + "\n);})());})()";
}

std::string build_eval_poll_script(const std::string& key) {
  return "(function(){var R=window.__velmorEval;return R?R.read(" + json_string(key) + "):'no-runtime';})()";
}

std::string build_eval_forget_script(const std::string& key) {
  return "(function(){var R=window.__velmorEval;if(R)R.forget(" + json_string(key) + ");})()";
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // C1 controls, U+0080 to U+009F.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

EvalReply parse_eval_reply(std::optional<std::string> reply) {
  EvalReply out;
  if (!reply) return out;
  out.kind = EvalReply::Kind::Unreadable;
  // A poll's reply comes as the page's own text: the runtime's record as
  // JSON, or the bare no-runtime text; other replies come as JSON.
  if (*reply == "no-runtime") {
    out.kind = EvalReply::Kind::Missing;
    return out;
  }
  if (auto done = read_settled_value(*reply)) return std::move(*done);
  auto value = parse_json(*reply);
  if (!value || !value->is_object()) {
    if (value && value->is_string() && value->get<std::string>() == "no-runtime") {
      out.kind = EvalReply::Kind::Missing;
    } else {
      out.text = *reply;
    }
    return out;
  }
  out.doc = string_member(*value, "doc");
  const auto state = string_member(*value, "state");
  if (state == "pending") {
    out.kind = EvalReply::Kind::Pending;
  } else if (state == "done") {
    out.kind = EvalReply::Kind::Done;
    // Moved out of the parsed document: a value can be tens of megabytes.
    auto it = value->find("value");
    if (it != value->end() && it->is_string()) out.value = std::move(it->get_ref<std::string&>());
  } else if (state == "error") {
    if (auto message = string_member(*value, "error")) {
      out.kind = EvalReply::Kind::Error;
      out.text = *message;
    }
  } else if (state == "missing") {
    out.kind = EvalReply::Kind::Missing;
  }
  if (out.kind == EvalReply::Kind::Unreadable) {
    out.doc.reset();
    out.text = *reply;
  }
  return out;
}

Result<std::optional<std::string>> check_eval_started(const std::optional<std::string>& reply) {
  if (!reply) return std::optional<std::string>{};
  if (const auto value = parse_json(*reply)) {
    if (value->is_object()) {
      const auto state = string_member(*value, "state");
      const auto doc = string_member(*value, "doc");
      if (state == "started" && doc) return std::optional<std::string>(*doc);
      if (state == "taken") return fail("The script could not start: its key was already in use on the page");
    } else if (value->is_string() && value->get<std::string>() == "no-runtime") {
      return fail("The script could not start: the tab's page has no eval runtime");
    }
  }
  return fail(fmt::format("The script could not run (is it a valid JavaScript expression?): completion {}",
                          quoted_text(*reply)));
}

EvalStep eval_step(EvalReply reply, bool same_document, std::uint64_t elapsed_seconds) {
  const bool in_time = elapsed_seconds < static_cast<std::uint64_t>(kEvalTimeLimit.count());
  const EvalStep timed_out{EvalStep::Kind::Failed, std::nullopt,
                           fmt::format("The script did not finish within {} s", kEvalTimeLimit.count())};
  using Kind = EvalReply::Kind;
  if (reply.kind == Kind::NoReply) return in_time ? EvalStep{} : timed_out;
  if (!same_document) return EvalStep{EvalStep::Kind::Failed, std::nullopt, kNavigated};
  switch (reply.kind) {
    case Kind::Pending:
      return in_time ? EvalStep{} : timed_out;
    case Kind::Done:
      return EvalStep{EvalStep::Kind::Done, std::move(reply.value), ""};
    case Kind::Error:
      return EvalStep{EvalStep::Kind::Failed, std::nullopt, reply.text};
    case Kind::Missing:
      return EvalStep{EvalStep::Kind::Failed, std::nullopt, kNavigated};
    default:
      return EvalStep{EvalStep::Kind::Failed, std::nullopt,
                      fmt::format("Unreadable script result from the page: {}", quoted_text(reply.text))};
  }
}

std::size_t json_string_size(std::string_view text) { return json_string::quoted_size(text); }

std::optional<std::string> EvalSlots::take(const std::string& tab_id) {
  std::lock_guard lock(mutex_);
  auto it = per_tab_.find(tab_id);
  const std::size_t in_tab = it == per_tab_.end() ? 0 : it->second;
  if (in_tab >= kEvalRunsPerTab) {
    return fmt::format("Too many scripts are running in this tab (the limit is {})", kEvalRunsPerTab);
  }
  if (in_all_ >= kEvalRunsInAll) {
    return fmt::format("Too many scripts are running in the built-in browser (the limit is {})", kEvalRunsInAll);
  }
  ++per_tab_[tab_id];
  ++in_all_;
  return std::nullopt;
}

void EvalSlots::give_back(const std::string& tab_id) {
  std::lock_guard lock(mutex_);
  auto it = per_tab_.find(tab_id);
  if (it == per_tab_.end()) return;
  if (--it->second == 0) per_tab_.erase(it);
  --in_all_;
}

bool hand_over_answer(Sender<OutgoingCommand>& queue, std::optional<ipc::IpcCommand>& answer,
                      std::function<void()> sent, const std::function<void(ipc::IpcCommand)>& send_directly) {
  if (!answer) return true;
  OutgoingCommand out{std::move(*answer), std::move(sent)};
  answer.reset();
  auto queued = queue.try_send_or_keep(out);
  if (queued) return true;
  if (queued.error() == SendError::Full) {
    answer = std::move(out.command);
    return false;
  }
  // Nobody takes from the queue: the answer goes straight to the relay.
  send_directly(std::move(out.command));
  if (out.sent) out.sent();
  return true;
}

EvalRun::EvalRun(const std::string& key, const std::string& script)
    : key_(key), start_(build_eval_start_script(key, script)), poll_(build_eval_poll_script(key)) {}

std::string EvalRun::forget_script() const { return build_eval_forget_script(key_); }

void EvalRun::finish(Outcome outcome, bool forget) {
  if (done()) return;
  outcome_ = std::move(outcome);
  forgets_ = forget;
}

void EvalRun::on_start(const EvalAnswer& answer, Clock::time_point now) {
  if (done() || started_) return;
  if (!answer.window) return finish(Outcome::failure("Tab not found"), false);
  started_ = true;
  t0_ = now;
  auto started = check_eval_started(answer.text);
  if (!started) return finish(Outcome::failure(started.error().text()), true);
  doc_ = *started;
}

void EvalRun::on_closed() { finish(Outcome::failure(kEvalTabClosed), false); }

void EvalRun::on_poll(EvalAnswer answer, Clock::time_point now) {
  if (done()) return;
  if (!answer.window) return on_closed();
  // Settled values and failures come without a parse; any other reply
  // longer than the limit allows is not worth reading.
  if (answer.text && answer.text->size() > kEvalResultLimit + kEvalRecordOverhead &&
      !answer.text->starts_with("done\n") && !answer.text->starts_with("error\n")) {
    return finish(Outcome::failure(kEvalResultTooLarge), true);
  }
  EvalReply reply = parse_eval_reply(std::move(answer.text));
  bool same_document = true;
  if (reply.doc) {
    if (!doc_) {
      doc_ = reply.doc;
    } else {
      same_document = *doc_ == *reply.doc;
    }
  } else {
    same_document = reply.kind == EvalReply::Kind::Missing || reply.kind == EvalReply::Kind::Unreadable ||
                    reply.kind == EvalReply::Kind::NoReply;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - t0_).count();
  // Moved on, not copied: the value can be tens of megabytes.
  EvalStep step =
      eval_step(std::move(reply), same_document, static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed)));
  if (step.kind == EvalStep::Kind::Failed) {
    // The page's message is carried like a value and within the same limit.
    if (json_string_size(step.message) > kEvalResultLimit) return finish(Outcome::failure(kEvalResultTooLarge), true);
    return finish(Outcome::failure(std::move(step.message)), true);
  }
  if (step.kind != EvalStep::Kind::Done) return;
  // The page checks the size too, but only the host sees the bytes the
  // relay's line will carry.
  if (step.result && json_string_size(*step.result) > kEvalResultLimit) {
    return finish(Outcome::failure(kEvalResultTooLarge), true);
  }
  finish(Outcome::success(std::move(step.result)), true);
}

Outcome run_eval(const EvalOps& ops, const std::string& key, const std::string& script) {
  EvalRun run(key, script);
  run.on_start(ops.evaluate(run.start_script()), ops.now());
  while (!run.done()) {
    run.on_poll(ops.evaluate(run.poll_script()), ops.now());
    if (!run.done()) ops.sleep(kEvalPollPause);
  }
  if (run.forgets()) ops.evaluate_without_reply(run.forget_script());
  return run.outcome();
}

}  // namespace velmor::browser
