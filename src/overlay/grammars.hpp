// The small ASCII grammars of bundle manifests. Anything outside them, any
// non-ASCII byte included, is refused.
#pragma once

#include <string_view>

namespace velmor::admission {

// "native", "ext-tools": first a-z, then a-z, 0-9 or "-".
bool is_set_name(std::string_view text);
// "linux:event.WINDOW_CONTROL.reset": an operating-system word (a-z then a-z
// or 0-9), a colon, then printable non-space ASCII (colons allowed).
bool is_native_member(std::string_view text);
// "linux:node": a namespace (a-z then a-z or 0-9), a colon and a set-name-like
// name, so no second colon.
bool is_minimum_key(std::string_view text);
// "dist/server.cjs": "/"-separated segments, none empty, none starting with ".".
bool is_spawn_entry_path(std::string_view text);
// "--max-old-space-size=4096": "--", a name (a-z or 0-9, then also "-"),
// optionally "=" and printable non-space ASCII.
bool is_spawn_arg(std::string_view text);

}  // namespace velmor::admission
