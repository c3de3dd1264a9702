// Page addresses as the command check sees them, and the URL patterns that
// choose which remote pages a grant covers ("http://127.0.0.1:*").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmor::context {

// The parts of a page's URL that decide a command call. Scheme and host are
// lower-case; a port equal to the scheme's default is no port, so
// "http://localhost:80/" and "http://localhost/" are the same page origin.
struct PageUrl {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // "/" when the URL has none

  // Only hierarchical URLs ("scheme://host..."). Anything we would read
  // differently from the web engine's parser (white space, control
  // characters, an empty host, a port that is not a number) gives nothing,
  // so that such a page is refused rather than guessed at.
  static std::optional<PageUrl> parse(std::string_view url);

  bool same_origin(const PageUrl& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

// "scheme://host[:port][/path]", where "*" in a part matches any run of
// characters ("?" would end the authority, so it is no wildcard here). A port of "*"
// matches any port, none included; no port matches only the scheme's default
// port; no path matches every path.
class UrlPattern {
 public:
  static Result<UrlPattern> parse(std::string_view pattern);

  bool matches(const PageUrl& url) const;
  const std::string& text() const { return text_; }
  bool operator==(const UrlPattern& other) const { return text_ == other.text_; }

 private:
  UrlPattern() = default;
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<std::string> port_;  // "*" or decimal digits; none: the default port
  std::string path_;
};

}  // namespace velmor::context
