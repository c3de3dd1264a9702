#include "sidecar/log_shape.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/strict_json.hpp"
#include "log/log.hpp"

namespace velmor::ipc::shape_for_log {
namespace {

using json = nlohmann::json;

// Code points of UTF-8 text: every byte that does not continue a sequence.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string marker(std::size_t characters) { return fmt::format("<{} chars>", characters); }

bool is_hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return false;
  for (std::size_t i = at; i < at + 4; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The line is not JSON but starts like it (cut short, say): it may still carry
// the secret inside a string literal, so each literal becomes its marker and
// only the text between literals is kept. Escapes count as one character.
std::string redact_literals(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    ++i;
    std::size_t characters = 0;
    bool closed = false;
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        ++i;
        closed = true;
        break;
      }
      if (c == '\\') {
        bool unicode = i + 1 < text.size() && text[i + 1] == 'u' && is_hex4(text, i + 2);
        i = std::min(text.size(), i + (unicode ? 6 : 2));
        // A surrogate pair written as two escapes is one character.
        if (unicode && text.substr(i).starts_with("\\u") && is_hex4(text, i + 2)) {
          unsigned high = std::stoul(std::string(text.substr(i - 4, 4)), nullptr, 16);
          unsigned low = std::stoul(std::string(text.substr(i + 2, 4)), nullptr, 16);
          if (high >= 0xD800 && high <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) i += 6;
        }
        ++characters;
        continue;
      }
      characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      ++i;
    }
    out += '"';
    out += marker(characters);
    if (closed) out += '"';
  }
  return out;
}

}  // namespace

void redact(nlohmann::json& value) {
  if (value.is_string()) {
    value = marker(code_points(value.get_ref<const std::string&>()));
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value) redact(element);
  }
}

std::string of_line(std::string_view line) {
  auto value = strict_json::read_value(line);
  if (!value) {
    if (line.starts_with('{') || line.starts_with('[')) return redact_literals(line);
    return std::string(line);  // console output, not a message
  }
  // The tag stays readable when it is a string; any other `type` is redacted
  // like the rest, since strings inside it could carry anything.
  std::optional<json> tag;
  if (value->is_object()) {
    if (auto found = value->find("type"); found != value->end() && found->is_string()) tag = *found;
  }
  redact(*value);
  if (tag) (*value)["type"] = std::move(*tag);
  return value->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace velmor::ipc::shape_for_log

namespace velmor::ipc::shape_for_log {

std::string of_line_clipped(std::string_view line) {
  if (line.size() <= kMaxLoggedBytes) return log::clip(of_line(line), kMaxLoggedBytes);
  std::string shape = log::clip(of_line(line.substr(0, kMaxLoggedBytes)), kMaxLoggedBytes);
  shape += fmt::format(" \xE2\x80\xA6 [{} more bytes of the line]", line.size() - kMaxLoggedBytes);
  return shape;
}

}  // namespace velmor::ipc::shape_for_log
