// UTF-8 checks shared by the logger and the log tail: every line that reaches
// desktop.log must be valid UTF-8, because the tail reader refuses anything else.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::log {

struct Utf8Error {
  std::size_t valid_up_to;               // bytes before the first bad sequence
  std::optional<std::size_t> error_len;  // length of the bad sequence; none when the text ends inside one
};

// The first decoding error of `bytes`, or none when they are valid UTF-8
// (no overlong forms, no surrogates, nothing above U+10FFFF).
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

// Describes an error in words, e.g. "invalid utf-8 sequence of 1 bytes from index 5".
std::string describe(const Utf8Error& error);

// Valid UTF-8 with each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velmor::log
