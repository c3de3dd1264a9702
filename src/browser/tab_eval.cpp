#include "browser/tab_eval.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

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

// The text of a JSON string literal. The page writes it with JSON.stringify,
// which escapes a lone surrogate rather than losing the text after it; such
// a one becomes U+FFFD here, as UTF-8 cannot hold it. None when `literal` is
// not one string literal.
std::optional<std::string> decode_json_string(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  literal = literal.substr(1, literal.size() - 2);
  std::string out;
  out.reserve(literal.size());
  auto put = [&out](std::uint32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  };
  auto hex4 = [&literal](std::size_t at) -> std::optional<std::uint32_t> {
    if (at + 4 > literal.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = literal[i];
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  };
  std::size_t i = 0;
  while (i < literal.size()) {
    // Runs without an escape are copied at once: a message can be tens of
    // megabytes of them.
    const std::size_t run_end = literal.find_first_of("\\\"", i);
    const std::size_t stop = run_end == std::string_view::npos ? literal.size() : run_end;
    for (std::size_t j = i; j < stop; ++j) {
      if (static_cast<unsigned char>(literal[j]) < 0x20) return std::nullopt;
    }
    out.append(literal.substr(i, stop - i));
    i = stop;
    if (i == literal.size()) break;
    if (literal[i] == '"' || i + 1 == literal.size()) return std::nullopt;
    const char e = literal[i + 1];
    i += 2;
    switch (e) {
      case '"': out.push_back('"'); continue;
      case '\\': out.push_back('\\'); continue;
      case '/': out.push_back('/'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'u': break;
      default: return std::nullopt;
    }
    auto unit = hex4(i);
    if (!unit) return std::nullopt;
    i += 4;
    std::uint32_t c = *unit;
    if (c >= 0xD800 && c < 0xDC00 && i + 6 <= literal.size() && literal[i] == '\\' && literal[i + 1] == 'u') {
      auto low = hex4(i + 2);
      if (low && *low >= 0xDC00 && *low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
        i += 6;
      }
    }
    put(c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
  }
  return out;
}

// The frame of a settled outcome's reply: "<head>\n<doc>\n<body>", and for a
// slice that is not the last "part\n<doc>\n<next>\n<body>". The document id
// is hex, the body is never empty (neither a value's JSON text nor a
// message's literal is, nor a slice of them) and is UTF-8. None when the
// reply is not framed so.
struct Frame {
  std::string_view doc;
  std::size_t next = 0;
  std::size_t body = 0;  // where the body begins in the reply
};

// The frame's lines before the body, which is not looked at.
std::optional<Frame> read_head(std::string_view reply, std::size_t head, bool numbered) {
  const std::size_t end = reply.find('\n', head);
  if (end == std::string::npos) return std::nullopt;
  Frame frame;
  frame.doc = reply.substr(head, end - head);
  if (frame.doc.empty() ||
      !std::ranges::all_of(frame.doc, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  std::size_t at = end + 1;
  if (numbered) {
    const std::size_t line = reply.find('\n', at);
    // An offset into a text of at most some tens of millions of characters.
    if (line == std::string::npos || line == at || line - at > 12) return std::nullopt;
    for (std::size_t i = at; i < line; ++i) {
      if (reply[i] < '0' || reply[i] > '9') return std::nullopt;
      frame.next = frame.next * 10 + static_cast<std::size_t>(reply[i] - '0');
    }
    at = line + 1;
  }
  if (at >= reply.size()) return std::nullopt;
  frame.body = at;
  return frame;
}

std::optional<Frame> read_frame(const std::string& reply, std::size_t head, bool numbered) {
  auto frame = read_head(reply, head, numbered);
  if (!frame || !is_valid_utf8(std::string_view(reply).substr(frame->body))) return std::nullopt;
  return frame;
}

// A settled outcome as the page's runtime writes it for a poll: "done", the
// document id and the value's JSON text, on lines of their own; a failure
// likewise as "error" and the page's message as a JSON string; a slice of
// either that is not the last as "part", the document id, where the next
// slice begins and the slice. A value is taken as it is: a parser would take
// several times longer over tens of megabytes. The reply is taken over when
// it is one (the head cut off in place), so the value is not copied into a
// second buffer of its size. With `last_slice`, a "done" or "error" reply is
// the last slice of an outcome read in several, taken as it is too.
std::optional<EvalReply> read_settled_value(std::string& reply, bool last_slice) {
  static constexpr std::string_view kDone = "done\n";
  static constexpr std::string_view kError = "error\n";
  static constexpr std::string_view kPart = "part\n";
  const bool done = reply.starts_with(kDone);
  const bool part = !done && reply.starts_with(kPart);
  if (!done && !part && !reply.starts_with(kError)) return std::nullopt;
  const std::string_view kHead = done ? kDone : part ? kPart : kError;
  auto frame = read_frame(reply, kHead.size(), part);
  if (!frame) {
    EvalReply out;
    out.kind = EvalReply::Kind::Unreadable;
    out.text = std::move(reply);
    return out;
  }
  EvalReply out;
  out.doc = std::string(frame->doc);
  if (part || last_slice) {
    out.kind = EvalReply::Kind::Part;
    out.next = frame->next;
    out.last = !part;
    out.failure = !done && !part;
    reply.erase(0, frame->body);
    out.value = std::move(reply);
    return out;
  }
  if (!done) {
    auto message = decode_json_string(std::string_view(reply).substr(frame->body));
    if (!message) {
      out = EvalReply{};
      out.kind = EvalReply::Kind::Unreadable;
      out.text = std::move(reply);
      return out;
    }
    out.kind = EvalReply::Kind::Error;
    out.text = std::move(*message);
    return out;
  }
  out.kind = EvalReply::Kind::Done;
  reply.erase(0, frame->body);
  out.value = std::move(reply);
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

std::string build_eval_poll_script(const std::string& key, std::size_t room, std::size_t from) {
  return "(function(){var R=window.__velmorEval;return R?R.read(" + json_string(key) + "," + std::to_string(room) +
         "," + std::to_string(from) + "):'no-runtime';})()";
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
  if (auto done = read_settled_value(*reply, false)) return std::move(*done);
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
  } else if (state == "held") {
    auto it = value->find("size");
    if (it != value->end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= kEvalHeldLimit) {
      out.kind = EvalReply::Kind::Held;
      out.size = it->get<std::size_t>();
    }
  }
  if (out.kind == EvalReply::Kind::Unreadable) {
    out.doc.reset();
    out.text = *reply;
  }
  return out;
}

EvalReply parse_eval_slice(std::optional<std::string> reply) {
  if (reply) {
    if (auto slice = read_settled_value(*reply, true)) return std::move(*slice);
  }
  return parse_eval_reply(std::move(reply));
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

const char* eval_result_too_large(std::string_view text) {
  if (text.size() > kEvalResultLimit) return kEvalResultTooLarge;
  if (json_string::quoted_size(text) > kEvalLineRoom) return kEvalResultLineTooLong;
  return nullptr;
}

EvalRun::EvalRun(const std::string& key, const std::string& script)
    : key_(key), start_(build_eval_start_script(key, script)) {}

std::string EvalRun::poll_script(std::size_t room) const { return build_eval_poll_script(key_, room, next_); }

std::string EvalRun::poll_script(std::size_t room, std::size_t from) const {
  return build_eval_poll_script(key_, room, from);
}

std::optional<std::size_t> EvalRun::next_slice(const EvalAnswer& answer) const {
  static constexpr std::string_view kPart = "part\n";
  if (done() || !answer.window || !answer.text || !answer.text->starts_with(kPart) || !doc_) return std::nullopt;
  auto head = read_head(*answer.text, kPart.size(), true);
  if (!head || head->doc != *doc_ || head->next <= next_) return std::nullopt;
  return head->next;
}

std::string EvalRun::forget_script() const { return build_eval_forget_script(key_); }

void EvalRun::finish(Outcome outcome, bool forget) {
  if (done()) return;
  outcome_ = std::move(outcome);
  forgets_ = forget;
  // Slices of an outcome that ended otherwise are of no use now.
  std::string().swap(slices_);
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
  // Settled values, failures and their slices come without a parse; any
  // other reply longer than the limit allows is not worth reading.
  if (answer.text && answer.text->size() > kEvalResultLimit + kEvalRecordOverhead &&
      !answer.text->starts_with("done\n") && !answer.text->starts_with("error\n") &&
      !answer.text->starts_with("part\n")) {
    return finish(Outcome::failure(kEvalResultTooLarge), true);
  }
  EvalReply reply = reading_ ? parse_eval_slice(std::move(answer.text)) : parse_eval_reply(std::move(answer.text));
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
  if (reply.kind == EvalReply::Kind::Held && same_document) {
    // Settled in the page: it waits there until the host has room for it.
    settled_ = true;
    held_ = reply.size;
    return;
  }
  if (reply.kind == EvalReply::Kind::Part && same_document) {
    // A slice: appended where the page's size was reserved before the first,
    // so the text is never moved while it grows.
    if (!reading_) slices_.reserve(held_.value_or(0));
    reading_ = true;
    settled_ = true;
    slices_.append(*reply.value);
    if (!reply.last) {
      next_ = reply.next;
      return;
    }
    // The last slice: the outcome as one reply would have carried it.
    if (!reply.failure) {
      reply.kind = EvalReply::Kind::Done;
      reply.value = std::move(slices_);
    } else if (auto message = decode_json_string(slices_)) {
      reply.kind = EvalReply::Kind::Error;
      reply.value.reset();
      reply.text = std::move(*message);
    } else {
      reply.kind = EvalReply::Kind::Unreadable;
      reply.value.reset();
      reply.text = "error\n" + *reply.doc + "\n" + slices_;
    }
    std::string().swap(slices_);
  }
  // A settled outcome is no longer late, however long the host waits.
  if (settled_ && reply.kind == EvalReply::Kind::NoReply) return;
  held_.reset();
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - t0_).count();
  // Moved on, not copied: the value can be tens of megabytes.
  EvalStep step =
      eval_step(std::move(reply), same_document, static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed)));
  if (step.kind == EvalStep::Kind::Failed) {
    // The page's message is carried like a value and within the same limit.
    if (const char* refusal = eval_result_too_large(step.message)) return finish(Outcome::failure(refusal), true);
    return finish(Outcome::failure(std::move(step.message)), true);
  }
  if (step.kind != EvalStep::Kind::Done) return;
  // The page checks the size too, but only the host sees the bytes the
  // relay will receive.
  if (const char* refusal = step.result ? eval_result_too_large(*step.result) : nullptr) {
    return finish(Outcome::failure(refusal), true);
  }
  finish(Outcome::success(std::move(step.result)), true);
}

}  // namespace velmor::browser
