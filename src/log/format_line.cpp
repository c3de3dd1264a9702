// One event, one line:
//   2026-12-14T09:35:01.123456Z  INFO velmor_lib::sidecar: Spawning sidecar port=3847
#include <fmt/format.h>

#include <span>

#include "log/log.hpp"
#include "base/utf8.hpp"

namespace velmor::log {
namespace {

// Messages and display() values can carry text from outside (relay output,
// error texts). Line breaks in them would forge extra log lines, and terminal
// control sequences would act on whoever runs `cat desktop.log`, so both are
// written as escapes; invalid UTF-8 is replaced because the log tail reader
// rejects a file that is not UTF-8.
void append_on_one_line(std::string& out, std::string_view text) {
  const std::string lossy = find_utf8_error(text) ? utf8_lossy(text) : std::string();
  const std::string_view valid = lossy.empty() ? text : std::string_view(lossy);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
      // C1 controls U+0080..U+009F (0x9B is a one-byte CSI for some terminals).
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(valid[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string format_fields(std::string_view timestamp, Level level, std::string_view target, std::string_view message,
                          std::span<const Field> fields) {
  std::string out;
  out.reserve(64 + message.size());
  out.append(timestamp);
  out += ' ';
  out += fmt::format("{:>5}", level_name(level));
  out += ' ';
  append_on_one_line(out, target);
  out += ": ";
  append_on_one_line(out, message);
  for (const Field& f : fields) {
    out += ' ';
    append_on_one_line(out, f.name);
    out += '=';
    append_on_one_line(out, f.value);
  }
  out += '\n';
  return out;
}

}  // namespace

std::string clip(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Back up to the start of a character (at most three continuation bytes).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  std::string out(text.substr(0, cut));
  out += fmt::format(" \xE2\x80\xA6 [{} more bytes]", text.size() - cut);
  return out;
}

std::string clip_for_log(std::string_view text) { return clip(text, kMaxOutsideTextBytes); }

std::string format_body(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  return format_fields({}, level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

std::string format_line(std::string_view timestamp, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  return format_fields(timestamp, level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

std::string format_line(std::string_view timestamp, Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields) {
  return format_fields(timestamp, level, target, message, std::span<const Field>(fields));
}

}  // namespace velmor::log
