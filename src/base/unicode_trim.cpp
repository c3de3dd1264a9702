#include "base/unicode_trim.hpp"

#include <cstddef>
#include <optional>

namespace velmor {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the UTF-8 sequence at the start of `text`; nothing when it is not a
// valid, shortest-form sequence.
std::optional<Decoded> decode_front(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length;
  char32_t code_point;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code_point = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code_point = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code_point = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{code_point, length};
}

// The sequence that ends `text`: walk back over at most three continuation
// bytes to its lead byte and decode from there.
std::optional<Decoded> decode_back(std::string_view text) {
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    auto byte = static_cast<unsigned char>(text[text.size() - length]);
    if ((byte & 0xC0) == 0x80) continue;
    auto decoded = decode_front(text.substr(text.size() - length));
    if (decoded && decoded->length == length) return decoded;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  while (auto decoded = decode_front(text)) {
    if (!is_unicode_white_space(decoded->code_point)) break;
    text.remove_prefix(decoded->length);
  }
  while (auto decoded = decode_back(text)) {
    if (!is_unicode_white_space(decoded->code_point)) break;
    text.remove_suffix(decoded->length);
  }
  return text;
}

}  // namespace velmor
