#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace velmor {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the length
// of the maximal ill-formed subpart there. The allowed range of the second
// byte depends on the lead byte; that is what excludes overlong forms,
// surrogates and values above U+10FFFF.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) {
      bad = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

std::size_t utf8_sequence_at(std::string_view bytes, std::size_t i, std::size_t& bad) {
  return sequence_at(bytes, i, bad);
}

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) {
      const auto lead = static_cast<unsigned char>(bytes[i]);
      // A good lead byte whose sequence runs into the end of the text is
      // incomplete rather than invalid.
      const bool truncated = i + bad == bytes.size() && lead >= 0xC2 && lead <= 0xF4;
      return Utf8Error{i, truncated ? std::nullopt : std::optional<std::size_t>(bad)};
    }
    i += n;
  }
  return std::nullopt;
}

std::string describe(const Utf8Error& error) {
  if (error.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error.error_len, error.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Eight ASCII bytes at a time: most text is ASCII, and a script's result
    // checked here can be tens of megabytes.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    std::size_t bad = 0;
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  // Fast path: the relay's output is nearly always valid.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace velmor
