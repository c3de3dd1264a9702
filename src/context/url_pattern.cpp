/*
 * Parses page URLs and URL patterns into scheme, host, port and path, and matches one against the
 * other for remote grants. Both parsers share split, which cuts a hierarchical URL into its parts,
 * and both lower-case the scheme and host. Ports equal to the scheme's default are dropped from
 * pages, so a pattern without a port matches only pages on the default port. Pattern components
 * are globs compared with glob_matches.
 */
#include "context/url_pattern.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "context/label_glob.hpp"

namespace velmor::context {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Lower-cases byte by byte with std::tolower; the cast through unsigned char keeps bytes above
  // 0x7f from becoming negative arguments.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool valid_scheme(std::string_view scheme) {
  // A scheme starts with a letter and continues with letters, digits, '+', '-' or '.'.
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  return std::ranges::all_of(scheme,
                             [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Digits only and at most 65535: "080" gives 80, while "65536" and "8a" give nothing, and a digit
// string too long for unsigned fails in from_chars.
std::optional<std::uint16_t> parse_port(std::string_view digits) {
  if (digits.empty() || !std::ranges::all_of(digits, [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

struct Split {
  std::string_view scheme;
  std::string_view host;
  std::optional<std::string_view> port;
  std::string_view path;
};

// Splits "scheme://authority[path]" the way the web engine's parser does for
// hierarchical URLs: the authority ends at "/", "\", "?" or "#"; user
// information runs to the last "@"; the port follows the first ":" after a
// bracketed IPv6 host.
std::optional<Split> split(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon, 3) != "://") return std::nullopt;
  Split parts;
  parts.scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  parts.path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // With "u:p@x@host" everything up to the last '@' is dropped, leaving "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::size_t search_from = 0;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The port search starts at ']', so the colons inside "[::1]:8080" are skipped and the port is
    // "8080"; the host keeps its brackets. An unclosed '[' fails.
    search_from = close;
  }
  if (auto port = authority.find(':', search_from); port != std::string_view::npos) {
    parts.port = authority.substr(port + 1);
    // An authority ending in ':' yields a present but empty port.
    authority = authority.substr(0, port);
  }
  parts.host = authority;
  return parts;
}

}  // namespace

std::optional<PageUrl> PageUrl::parse(std::string_view url) {
  // The engine strips or rejects these; we refuse instead of reproducing that.
  if (std::ranges::any_of(url, [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) return std::nullopt;
  auto parts = split(url);
  if (!parts || !valid_scheme(parts->scheme) || parts->host.empty()) return std::nullopt;
  PageUrl page;
  page.scheme = lower(parts->scheme);
  page.host = lower(parts->host);
  // An empty port is treated like no port.
  if (parts->port && !parts->port->empty()) {
    auto port = parse_port(*parts->port);
    if (!port) return std::nullopt;
    // A port equal to the scheme's default is dropped: https with 443 leaves no port, http with
    // 443 keeps 443, and a scheme without a default always keeps its port.
    if (port != default_port(page.scheme)) page.port = port;
  }
  // The path is only compared against path globs; a query or fragment is no
  // part of it.
  std::string_view path = parts->path;
  path = path.substr(0, path.find_first_of("?#"));
  // Query and fragment are cut off ("/a?b#c" gives "/a"), and an empty path becomes "/".
  page.path = path.empty() ? "/" : std::string(path);
  return page;
}

Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  auto invalid = [&](std::string_view why) { return fail(fmt::format("invalid URL pattern {}: {}", pattern, why)); };
  if (std::ranges::any_of(pattern, [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return invalid("white space or control characters");
  }
  // Because '?' is rejected here, '*' is the only wildcard a pattern can use; rejecting '@' and
  // brackets excludes user information and IPv6 literals.
  if (pattern.find_first_of("\\?#@[]") != std::string_view::npos) return invalid("unsupported characters");
  auto parts = split(pattern);
  if (!parts) return invalid("expected scheme://host");
  // A scheme of "*" matches any scheme; partial wildcards such as "http*" fail valid_scheme.
  if (parts->scheme != "*" && !valid_scheme(parts->scheme)) return invalid("bad scheme");
  if (parts->host.empty()) return invalid("empty host");
  UrlPattern out;
  out.text_ = std::string(pattern);
  out.scheme_ = lower(parts->scheme);
  out.host_ = lower(parts->host);
  if (parts->port) {
    // The port must be "*" or a number; an empty port after ':' is a bad port.
    if (*parts->port != "*" && !parse_port(*parts->port)) return invalid("bad port");
    out.port_ = std::string(*parts->port);
  }
  // A pattern without a path matches every path; a path of "/" matches only the root.
  out.path_ = parts->path.empty() ? "*" : std::string(parts->path);
  return out;
}

bool UrlPattern::matches(const PageUrl& url) const {
  if (!glob_matches(scheme_, url.scheme) || !glob_matches(host_, url.host) || !glob_matches(path_, url.path)) {
    return false;
  }
  // A pattern without a port matches only pages whose port was absent or dropped as the scheme's
  // default.
  if (!port_) return !url.port.has_value();
  if (*port_ == "*") return true;
  // A page on the default port has no port after parsing; compare the port it
  // actually uses.
  auto wanted = parse_port(*port_);
  // A pattern port of "443" matches an https page parsed without a port, because the default is
  // restored here; with no default and no page port, actual is empty and the match fails.
  auto actual = url.port ? url.port : default_port(url.scheme);
  return wanted && actual && *wanted == *actual;
}

}  // namespace velmor::context
