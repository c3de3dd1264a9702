// Text placed inside a script that a web page runs.
#pragma once

#include <string>
#include <string_view>

namespace velmor {

// `text` as a JavaScript string literal: a JSON string (quotes, backslashes
// and control characters escaped) with U+2028 and U+2029 escaped as well,
// since older script engines end a line at them even inside a string.
// Invalid UTF-8 becomes U+FFFD.
std::string js_string_literal(std::string_view text);

}  // namespace velmor
