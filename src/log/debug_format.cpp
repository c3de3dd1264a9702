// Debug renderings of field values: text quoted with escapes, numbers in their
// shortest exact form, so a log line shows what the value really was.
#include <glib.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "log/log.hpp"
#include "base/utf8.hpp"

namespace velmor::log {
namespace {

// Decodes one code point of text already known to be valid UTF-8.
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  if (lead < 0x80) {
    i += 1;
    return lead;
  }
  if (lead < 0xE0) {
    const char32_t cp = ((lead & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    i += 2;
    return cp;
  }
  if (lead < 0xF0) {
    const char32_t cp = ((lead & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    i += 3;
    return cp;
  }
  const char32_t cp =
      ((lead & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
  i += 4;
  return cp;
}

bool shown_as_is(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
  // Line and paragraph separators count as printable to GLib but break lines in
  // many viewers, so they are escaped like control characters.
  if (cp == 0x2028 || cp == 0x2029) return false;
  return g_unichar_isprint(static_cast<gunichar>(cp));
}

std::string strip_exponent(std::string_view sci) {
  // "1.5e-07" -> "1.5e-7", "1e+16" -> "1e16"
  const auto e = sci.find('e');
  std::string out(sci.substr(0, e + 1));
  std::size_t k = e + 1;
  if (sci[k] == '+') {
    ++k;
  } else if (sci[k] == '-') {
    out += '-';
    ++k;
  }
  while (k + 1 < sci.size() && sci[k] == '0') ++k;
  out.append(sci.substr(k));
  return out;
}

}  // namespace

std::string debug(std::string_view text) {
  const std::string valid = find_utf8_error(text) ? utf8_lossy(text) : std::string(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < valid.size()) {
    const std::size_t start = i;
    const char32_t cp = decode_at(valid, i);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (shown_as_is(cp)) {
          out.append(valid, start, i - start);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
  }
  out += '"';
  return out;
}

std::string debug(const std::filesystem::path& path) { return debug(std::string_view(path.native())); }

std::string debug(bool value) { return value ? "true" : "false"; }

std::string debug(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const double magnitude = std::fabs(value);
  if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    return strip_exponent(std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer)));
  }
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string out(buffer, r.ptr);
  // Whole numbers keep a ".0" so they still read as floating point.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace velmor::log
