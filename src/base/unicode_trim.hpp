// Trimming of Unicode white space (the White_Space property, so also U+00A0,
// U+2028 or U+3000, not only ASCII blanks) from both ends of UTF-8 text.
#pragma once

#include <string_view>

namespace velmor {

bool is_unicode_white_space(char32_t code_point);

// The text without leading and trailing white space. Bytes that are not
// valid UTF-8 are never white space: trimming stops at them.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace velmor
