// Glob patterns over window and webview labels: "*" matches any run of
// characters, "?" exactly one; everything else matches itself. A pattern
// without wildcards therefore names exactly one label.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmor::context {

class LabelGlob {
 public:
  // Fails for an empty pattern and for glob syntax we do not support
  // ("[", "]", "\"), so a pattern never means something other than it reads.
  static Result<LabelGlob> parse(std::string_view pattern);

  bool matches(std::string_view label) const;
  const std::string& text() const { return pattern_; }
  bool operator==(const LabelGlob&) const = default;

 private:
  explicit LabelGlob(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;
};

// The glob rule itself, shared with the URL patterns' components.
bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace velmor::context
