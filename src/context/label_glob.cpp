#include "context/label_glob.hpp"

#include <fmt/format.h>

namespace velmor::context {

bool glob_matches(std::string_view pattern, std::string_view text) {
  // Greedy walk that remembers the last "*" and retries from one character
  // further on a mismatch: linear in practice, no recursion on page input.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<LabelGlob> LabelGlob::parse(std::string_view pattern) {
  if (pattern.empty()) return fail("label pattern is empty");
  if (pattern.find_first_of("[]\\") != std::string_view::npos) {
    return fail(fmt::format("label pattern {} uses unsupported glob syntax", pattern));
  }
  return LabelGlob(std::string(pattern));
}

bool LabelGlob::matches(std::string_view label) const { return glob_matches(pattern_, label); }

}  // namespace velmor::context
