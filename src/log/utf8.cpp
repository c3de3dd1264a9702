#include "log/utf8.hpp"

#include <fmt/format.h>

namespace velmor::log {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or the error for it. The second
// byte's range depends on the lead byte; this is what rules out overlong forms,
// surrogates and code points beyond U+10FFFF.
struct Step {
  std::size_t length;  // valid sequence length, 0 when invalid
  std::size_t bad;     // length of the maximal invalid subpart when invalid
  bool truncated;      // the text ends inside an otherwise valid prefix
};

Step step_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {1, 0, false};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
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
    return {0, 1, false};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return {0, k, true};
    const unsigned char c = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) return {0, k, false};
  }
  return {need, 0, false};
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step st = step_at(bytes, i);
    if (st.length == 0) {
      if (st.truncated) return Utf8Error{i, std::nullopt};
      return Utf8Error{i, st.bad};
    }
    i += st.length;
  }
  return std::nullopt;
}

std::string describe(const Utf8Error& error) {
  if (error.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error.error_len, error.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step st = step_at(bytes, i);
    if (st.length == 0) {
      out += kReplacement;
      i += st.bad;
    } else {
      out.append(bytes.substr(i, st.length));
      i += st.length;
    }
  }
  return out;
}

}  // namespace velmor::log
