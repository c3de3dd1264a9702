#include "base/js_literal.hpp"

#include <nlohmann/json.hpp>

namespace velmor {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string js_string_literal(std::string_view text) {
  // ensure_ascii off keeps other non-ASCII text as it is; replace turns
  // invalid UTF-8 into U+FFFD instead of throwing.
  std::string literal = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  replace_all(literal, "\u2028", "\\u2028");
  replace_all(literal, "\u2029", "\\u2029");
  return literal;
}

}  // namespace velmor
