/*
 * Character-class grammars for the strings admission accepts: set names, native members, minimum
 * keys, spawn entry paths and spawn arguments. Each is built from word, which needs a non-empty
 * text whose first character matches one class and the rest another; every class is ASCII only.
 */
#include "overlay/grammars.hpp"

#include <algorithm>

namespace velmor::admission {
namespace {

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
// Visible ASCII from '!' to '~': space and control characters are excluded.
bool printable(char c) { return c >= 0x21 && c <= 0x7E; }

// First character from one class, the rest from another; not empty.
template <class First, class Rest>
bool word(std::string_view text, First first, Rest rest) {
  // The empty check comes first, so front() and begin() + 1 are reached only on a non-empty text.
  return !text.empty() && first(text.front()) && std::all_of(text.begin() + 1, text.end(), rest);
}

bool os_word(std::string_view text) {
  return word(text, lower, [](char c) { return lower(c) || digit(c); });
}

bool entry_segment(std::string_view text) {
  const auto head = [](char c) { return upper(c) || lower(c) || digit(c) || c == '_' || c == '-'; };
  return word(text, head, [&](char c) { return head(c) || c == '.'; });
}

}  // namespace

bool is_set_name(std::string_view text) {
  return word(text, lower, [](char c) { return lower(c) || digit(c) || c == '-'; });
}

bool is_native_member(std::string_view text) {
  // Splits at the first colon: the part before must be an os word such as "linux", the rest any
  // non-empty printable text, which may itself hold colons; "linux:" alone fails.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view rest = text.substr(colon + 1);
  return os_word(text.substr(0, colon)) && !rest.empty() && std::all_of(rest.begin(), rest.end(), printable);
}

bool is_minimum_key(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  // e.g. "linux:node" passes; "linux:" fails because a set name cannot be empty, and "Linux:node"
  // fails on the capital.
  return os_word(text.substr(0, colon)) && is_set_name(text.substr(colon + 1));
}

// Each slash-separated segment must be an entry segment, so "bin/run.js" passes while "/bin",
// "bin/" and "a//b" fail on an empty segment; no segment may start with a dot, which excludes
// "..".
bool is_spawn_entry_path(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    if (!entry_segment(text.substr(start, slash == std::string_view::npos ? text.npos : slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_spawn_arg(std::string_view text) {
  // Only --name or --name=value: the name starts with a lowercase letter or digit and continues
  // with those or hyphens; the value after the first '=' may be empty or any printable text, e.g.
  // "--port=8080".
  if (!text.starts_with("--")) return false;
  text.remove_prefix(2);
  const std::size_t equals = text.find('=');
  const std::string_view name = text.substr(0, equals);
  if (!word(
          name, [](char c) { return lower(c) || digit(c); }, [](char c) { return lower(c) || digit(c) || c == '-'; }))
    return false;
  if (equals == std::string_view::npos) return true;
  const std::string_view value = text.substr(equals + 1);
  return std::all_of(value.begin(), value.end(), printable);
}

}  // namespace velmor::admission
