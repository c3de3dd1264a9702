// URLs read the way the web engine reads them (the WHATWG URL standard): the
// scheme, the host with its IPv4 forms (decimal, octal, hex, shortened),
// IPv6 with embedded IPv4, percent-decoding, IDNA mapping and forbidden code
// points, the port with its scheme default, and the serialisation. The tab
// policy decides on hosts exactly as the engine will connect to them, so a
// spelling of this machine that the engine understands cannot slip past it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace velmor::browser {

struct Ipv4 {
  std::uint32_t value = 0;
  bool operator==(const Ipv4&) const = default;
};

struct Ipv6 {
  std::array<std::uint16_t, 8> pieces{};
  bool operator==(const Ipv6&) const = default;
  // ::ffff:a.b.c.d as the IPv4 address it stands for.
  std::optional<Ipv4> mapped_ipv4() const;
};

// A domain of a special scheme (ASCII, lower case), an opaque host of another
// scheme, or an empty host.
struct Domain {
  std::string name;
  bool operator==(const Domain&) const = default;
};
struct OpaqueHost {
  std::string text;
  bool operator==(const OpaqueHost&) const = default;
};
struct EmptyHost {
  bool operator==(const EmptyHost&) const = default;
};

using Host = std::variant<Domain, Ipv4, Ipv6, OpaqueHost, EmptyHost>;

std::string serialize_host(const Host& host);
std::string serialize_ipv4(Ipv4 address);
std::string serialize_ipv6(const Ipv6& address);  // without brackets

// Parses the host part of a URL of a special scheme (http, https, ...) or,
// with `special` false, of any other scheme.
Result<Host> parse_host(std::string_view input, bool special);

struct WebUrl {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // serialised; an opaque path as it stands
  bool opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // The port, else the scheme's default (80 for http, 443 for https, ...).
  std::optional<std::uint16_t> effective_port() const;
  std::string host_text() const;  // "" without a host
  std::string serialize() const;
  // "scheme://host[:port]" for a tuple origin; "null" for an opaque one.
  std::string origin() const;
  bool has_tuple_origin() const;
};

// Parses an absolute URL; the error is the parser's text ("relative URL
// without a base", "invalid IPv4 address", ...).
Result<WebUrl> parse_web_url(std::string_view input);

}  // namespace velmor::browser
