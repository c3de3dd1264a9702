// JSON string literals written fast, byte for byte as nlohmann's dump writes
// them with UTF-8 kept (no \u escapes for non-ASCII) and invalid UTF-8
// replaced: `"` and `\` escaped, \b \t \n \f \r by name, the other bytes below
// 0x20 as \u00xx (lower-case hex), 0x7F and U+2028 as they are, and each
// maximal ill-formed UTF-8 subpart as one U+FFFD. nlohmann's writer goes
// byte by byte through a decoder; this one copies runs of plain ASCII at
// once, which is what a result of tens of megabytes is made of.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/chunked_writer.hpp"

namespace velmor::json_string {

// Bytes the literal of `text` takes, both quotes included.
std::size_t quoted_size(std::string_view text);

// Writes the literal of `text` at `out`, which has room for quoted_size(text)
// bytes; returns the end of what was written.
char* write_quoted(std::string_view text, char* out);

// The literal of `text` handed to `out`; its plain runs go as they are, so a
// long one passes through uncopied.
void put_quoted(std::string_view text, ChunkedWriter& out);

// The literal of `text` appended to `out`.
void append_quoted(std::string& out, std::string_view text);

}  // namespace velmor::json_string
