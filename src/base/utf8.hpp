// Lenient UTF-8 decoding for bytes that come from outside (a child's pipes):
// such text is passed on, never refused, so a stray byte costs one U+FFFD
// instead of a line or a whole stream.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmor {

struct Utf8Error {
  std::size_t valid_up_to;               // bytes before the first bad sequence
  std::optional<std::size_t> error_len;  // length of the bad sequence; none when the text ends inside one
};

// The first ill-formed sequence, or nothing for valid UTF-8.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);
// "invalid utf-8 sequence of 1 bytes from index 3" and the like.
std::string describe(const Utf8Error& error);

// Length of the well-formed sequence starting at byte `i` (1 for ASCII), or 0
// with `bad` set to the length of the maximal ill-formed subpart there (what
// one U+FFFD stands for; at the end of the text, the rest of it).
std::size_t utf8_sequence_at(std::string_view bytes, std::size_t i, std::size_t& bad);

// True when `bytes` are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD, the
// substitution the Unicode standard recommends; valid input comes back as is.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velmor
