// Lenient UTF-8 decoding for bytes that come from outside (a child's pipes):
// such text is passed on, never refused, so a stray byte costs one U+FFFD
// instead of a line or a whole stream.
#pragma once

#include <string>
#include <string_view>

namespace velmor {

// True when `bytes` are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD, the
// substitution the Unicode standard recommends; valid input comes back as is.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velmor
