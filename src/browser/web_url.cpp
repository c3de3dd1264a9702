/*
 * Turns a URL string into a WebUrl and back into text. parse_web_url trims the input, reads the
 * scheme, strips the fragment and then the query from the end, and splits any authority into
 * userinfo, host and port before it builds the path. Hosts go through parse_host, which yields a
 * bracketed IPv6 address, an opaque host for non-special schemes, or a domain that has been
 * percent-decoded, run through IDNA and turned into IPv4 when its last label is numeric.
 * serialize, origin and host_text rebuild text from the stored fields. The only shared state is
 * the UTS 46 converter, created once on first use.
 */
#include "browser/web_url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace velmor::browser {
namespace {

// Every failure reaches the caller as one of these texts through fail(). Several steps share the
// same text, so a caller cannot tell which check refused the input.
constexpr const char* kRelativeUrl = "relative URL without a base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kBadIpv4 = "invalid IPv4 address";
constexpr const char* kBadIpv6 = "invalid IPv6 address";
constexpr const char* kBadPort = "invalid port number";
constexpr const char* kBadIdna = "invalid international domain name";
constexpr const char* kBadDomainChar = "invalid domain character";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects is_hex(c) to be true. `c | 0x20` lowercases A-F, so 'C' (0x43) becomes 'c' (0x63) and
// gives 12.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
// Only ASCII letters change. Bytes of UTF-8 sequences pass through as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// A port equal to this default is never stored by the parser, and effective_port falls back to it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// These schemes treat a backslash as a slash, need a non-empty host (file excepted) and
// percent-decode their hosts for IDNA.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// A '%' that is not followed by two hex digits is copied unchanged, so "a%4" stays "a%4". The
// decoded bytes may be any value; parse_host checks them only after IDNA.
std::string percent_decode(std::string_view input) {
  std::string out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_hex(input[i + 1]) && is_hex(input[i + 2])) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

// Percent-encodes the bytes `in_set` selects, plus every byte outside
// printable ASCII.
template <class InSet>
std::string percent_encode(std::string_view input, InSet in_set) {
  // Works byte by byte with uppercase hex, so a space in a query gives "%20" and each byte of a
  // UTF-8 character gets its own escape. '%' is in no set, so existing escapes pass through
  // unchanged.
  std::string out;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || in_set(ch)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// The sets build on each other. The special query set adds the apostrophe, the path set adds
// ?^`{}, and the userinfo set adds more; the '['..']' range also covers the backslash.
bool in_fragment_set(char c) { return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool in_query_set(char c) { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool in_special_query_set(char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(char c) { return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') ||
         c == '|';
}

// Any of these bytes in a non-special host fails the whole URL. forbidden_domain_code_point widens
// the list for special hosts.
bool forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// One part of an IPv4 address: decimal, octal with a leading 0, hex with 0x.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  // "010" is octal and gives 8; "09" fails because 9 is no octal digit; "0x" alone gives 0 through
  // the empty check below.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    // The clamp keeps value * 16 + digit far below 2^64. Any clamped value is at least as large as
    // parse_ipv4's biggest limit of 2^32, so it still fails there.
    value = value * radix + static_cast<std::uint64_t>(digit);
    // Anything this large fails below; stop before the value overflows.
    if (value > (1ull << 40)) value = 1ull << 40;
  }
  return value;
}

// Always returns at least one part and keeps empty ones, so "a..b." gives "a", "", "b", "".
// ends_in_a_number relies on back() existing.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Whether the host's last label makes it an IPv4 address to the engine.
bool ends_in_a_number(std::string_view domain) {
  // One trailing dot is ignored. "10.0.0.1." and "foo.0x1f" count as numbers, while "example.com"
  // and "foo.0xg" do not. Once this says yes, parse_host never falls back to a domain:
  // "example.123" fails as an IPv4 address.
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

Result<Ipv4> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kBadIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return fail(kBadIpv4);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(kBadIpv4);
  }
  // With n numbers the last one must be below 2^(8*(5-n)). For n=4 that is 256; for n=1 it is
  // 2^32.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(kBadIpv4);
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return Ipv4{static_cast<std::uint32_t>(value)};
}

// Reads up to four hex digits per piece and records where "::" stood in compress. Afterwards it
// moves the pieces read after compress to the end of the array. A fifth hex digit, a second "::"
// or a trailing single ':' fails.
Result<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address;
  auto& pieces = address.pieces;
  int index = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  // A leading "::" takes index 1 and compress 1, so the loop's own ':' check can reject a second
  // "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(kBadIpv6);
    p += 2;
    compress = ++index;
  }
  while (p < input.size()) {
    if (index == 8) return fail(kBadIpv6);
    if (at(p) == ':') {
      if (compress) return fail(kBadIpv6);
      ++p;
      compress = ++index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail(kBadIpv6);
      p -= static_cast<std::size_t>(length);
      if (index > 6) return fail(kBadIpv6);
      int numbers_seen = 0;
      while (p < input.size()) {
        int piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail(kBadIpv6);
          }
        }
        if (!is_digit(at(p))) return fail(kBadIpv6);
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (piece == -1) {
            piece = number;
          } else if (piece == 0) {
            return fail(kBadIpv6);
          } else {
            piece = piece * 10 + number;
          }
          if (piece > 255) return fail(kBadIpv6);
          ++p;
        }
        pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++index;
      }
      if (numbers_seen != 4) return fail(kBadIpv6);
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= input.size()) return fail(kBadIpv6);
    } else if (p < input.size()) {
      return fail(kBadIpv6);
    }
    pieces[index] = static_cast<std::uint16_t>(value);
    ++index;
  }
  // Example "1::2": the loop ends with index 3 and compress 2. swaps is 1, and the single swap
  // moves the 2 from pieces[2] to pieces[7]. Without "::", exactly eight pieces must have been
  // read.
  if (compress) {
    int swaps = index - *compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[*compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return fail(kBadIpv6);
  }
  return address;
}

// UTS 46 processing as the URL Standard asks for it, through the same
// library and options as the web engine: nontransitional (ß stays ß), joiners
// and bidi rules checked, STD3 rules off, and the hyphen and DNS length
// checks off. libidn2 cannot do this: it refuses every code point that
// IDNA2008 disallows (symbols such as ☃), which the engine accepts.
const UIDNA* uts46() {
  // A static local is initialised once even with concurrent callers. A null result makes every
  // non-ASCII or "xn--" host fail with kBadIdna.
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return instance;
}

// ASCII hosts without an "xn--" label are only lowercased, so "Example.COM" gives "example.com".
// All others go through ICU, and the error bits the URL Standard tolerates are masked out.
Result<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered = lower_ascii(domain);
  if (ascii && lowered.find("xn--") == std::string::npos) return lowered;
  const UIDNA* idna = uts46();
  // The limit keeps domain.size() * 4 + 64 inside int32_t for the casts passed to ICU.
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return fail(kBadIdna);
  // CheckHyphens and VerifyDnsLength are false in the URL Standard.
  constexpr std::uint32_t kAllowed = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Each input byte gives at most a few output bytes; one pass with room
  // enough, a second one only when the first reports the real size.
  std::string output(domain.size() * 4 + 64, '\0');
  // The first pass uses the estimated buffer. On U_BUFFER_OVERFLOW_ERROR the buffer is resized to
  // the length ICU reported plus one, and the second pass must then succeed.
  for (int pass = 0; pass < 2; ++pass) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                  output.data(), static_cast<int32_t>(output.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && pass == 0) {
      output.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    // An empty result counts as failure, as does any error bit outside kAllowed.
    if (U_FAILURE(status) || (info.errors & ~kAllowed) != 0 || length <= 0) return fail(kBadIdna);
    output.resize(static_cast<std::size_t>(length));
    return lower_ascii(output);
  }
  return fail(kBadIdna);
}

}  // namespace

// Recognises ::ffff:a.b.c.d. For example ::ffff:7f00:1 gives 0x7F000001, that is 127.0.0.1.
std::optional<Ipv4> Ipv6::mapped_ipv4() const {
  for (int i = 0; i < 5; ++i) {
    if (pieces[i] != 0) return std::nullopt;
  }
  if (pieces[5] != 0xFFFF) return std::nullopt;
  return Ipv4{(static_cast<std::uint32_t>(pieces[6]) << 16) | pieces[7]};
}

std::string serialize_ipv4(Ipv4 address) {
  const auto v = address.value;
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

// best_length starts at 1, so a single zero piece is never compressed. Pieces are written in
// lowercase hex without leading zeros.
std::string serialize_ipv6(const Ipv6& address) {
  // The longest run of two or more zero pieces is compressed (the first of
  // equal runs).
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (address.pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address.pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // Example 1:0:0:2:0:0:0:3: the run of three at index 4 wins, and the output is "1:0:0:2::3".
    // The ':' written after "2" plus the one written here form the "::". At index 0 both colons
    // must come from here.
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", address.pieces[i]);
    if (i != 7) out += ':';
  }
  return out;
}

// Any alternative not listed, EmptyHost included, gives an empty string.
std::string serialize_host(const Host& host) {
  if (const auto* domain = std::get_if<Domain>(&host)) return domain->name;
  if (const auto* v4 = std::get_if<Ipv4>(&host)) return serialize_ipv4(*v4);
  if (const auto* v6 = std::get_if<Ipv6>(&host)) return "[" + serialize_ipv6(*v6) + "]";
  if (const auto* opaque = std::get_if<OpaqueHost>(&host)) return opaque->text;
  return "";
}

// A bracketed host is IPv6 for every scheme. Special hosts are decoded before IDNA, so "%41.com"
// becomes "a.com".
Result<Host> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(kBadIpv6);
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::unexpected(v6.error());
    return Host{*v6};
  }
  if (!special) {
    if (std::any_of(input.begin(), input.end(), forbidden_host_code_point)) return fail(kBadDomainChar);
    if (input.empty()) return Host{EmptyHost{}};
    // The predicate selects nothing, so only controls and non-ASCII bytes are escaped in an opaque
    // host.
    return Host{OpaqueHost{percent_encode(input, [](char) { return false; })}};
  }
  if (input.empty()) return fail(kEmptyHost);
  const std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  if (std::any_of(ascii->begin(), ascii->end(), forbidden_domain_code_point)) return fail(kBadDomainChar);
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(v4.error());
    return Host{*v4};
  }
  return Host{Domain{*ascii}};
}

bool WebUrl::special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> WebUrl::effective_port() const { return port ? port : default_port(scheme); }

std::string WebUrl::host_text() const { return host ? serialize_host(*host) : ""; }

std::string WebUrl::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += serialize_host(*host);
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // A path such as "//a" with no host would read back as an authority. The "/." prefix keeps it
    // a path, and parse_path drops the "." segment again when the text is parsed.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// file URLs and non-special schemes have an opaque origin, so origin() gives "null" for them. The
// port appears only when it is not the default, because only then is it stored.
bool WebUrl::has_tuple_origin() const {
  return host.has_value() && (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
                              scheme == "ftp");
}

std::string WebUrl::origin() const {
  if (!has_tuple_origin()) return "null";
  std::string out = scheme + "://" + serialize_host(*host);
  if (port) out += fmt::format(":{}", *port);
  return out;
}

namespace {

// Case does not matter: "%2E" and "%2e" both count as dots.
bool single_dot(std::string_view s) { return s == "." || lower_ascii(s) == "%2e"; }
bool double_dot(std::string_view s) {
  const std::string l = lower_ascii(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A hierarchical path: backslashes count as slashes in special schemes, dot
// segments are resolved, the rest is percent-encoded.
std::string parse_path(std::string_view input, bool special) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!input.empty() && (input[0] == '/' || (special && input[0] == '\\'))) start = 1;
  while (true) {
    std::size_t end = start;
    while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\')) ++end;
    const std::string_view segment = input.substr(start, end - start);
    const bool last = end >= input.size();
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, in_path_set));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  if (out.empty() && special) out = "/";
  return out;
}

}  // namespace

// Relative references are not supported, so "example.com/a" fails. "localhost:8080", however,
// parses with scheme "localhost" and the opaque path "8080".
Result<WebUrl> parse_web_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go
  // everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  std::string_view input = text;

  WebUrl url;
  std::size_t p = 0;
  if (input.empty() || !is_alpha(input[0])) return fail(kRelativeUrl);
  while (p < input.size() && (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' || input[p] == '-' ||
                              input[p] == '.')) {
    ++p;
  }
  if (p >= input.size() || input[p] != ':') return fail(kRelativeUrl);
  url.scheme = lower_ascii(input.substr(0, p));
  std::string_view rest = input.substr(p + 1);

  // The fragment and the query come off the end first.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  const bool special = url.special();
  // Runs only on what follows the authority, or on the whole rest when there is none, so a '?'
  // inside the userinfo is not a query start.
  auto split_query = [&](std::string_view& part) {
    if (auto q = part.find('?'); q != std::string_view::npos) {
      url.query = percent_encode(part.substr(q + 1), special ? in_special_query_set : in_query_set);
      part = part.substr(0, q);
    }
  };

  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special && url.scheme != "file") {
    // "http:host", "http:/host" and "http:\\\\host" all name a host.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  // Without an authority, a rest that starts with '/' becomes a hierarchical path. Anything else
  // becomes an opaque path, as "mailto:a@b" gives the path "a@b". file URLs still get an empty
  // host.
  if (!has_authority) {
    if (!rest.empty() && rest.front() == '/') {
      split_query(rest);
      url.path = parse_path(rest, special);
    } else {
      split_query(rest);
      url.opaque_path = true;
      url.path = percent_encode(rest, [](char) { return false; });
    }
    if (url.scheme == "file") url.host = Host{EmptyHost{}};
    return url;
  }

  // '#' is already gone, so the authority ends at the first slash (or, in special schemes,
  // backslash) or at a '?'.
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?') ++end;
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = rest.substr(end);
  split_query(tail);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) url.password = percent_encode(userinfo.substr(colon + 1), in_userinfo_set);
    authority = authority.substr(at + 1);
  }
  // The port follows the last colon outside brackets.
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  // The scan stops at the first colon outside brackets. "a:1:2" therefore gives port text "1:2",
  // which then fails the digit check.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host_text = authority.substr(0, i);
      port_text = authority.substr(i + 1);
      break;
    }
  }
  // A file URL may not have a port. "localhost" and a missing host both become an empty host.
  if (url.scheme == "file") {
    if (port_text) return fail(kBadPort);
    auto host = host_text.empty() ? Result<Host>(Host{EmptyHost{}}) : parse_host(host_text, true);
    if (!host) return std::unexpected(host.error());
    if (const auto* domain = std::get_if<Domain>(&*host); domain && domain->name == "localhost") {
      host = Host{EmptyHost{}};
    }
    url.host = *host;
  } else {
    if (host_text.empty() && special) return fail(kEmptyHost);
    if (host_text.empty() && (port_text || !url.username.empty() || !url.password.empty())) return fail(kEmptyHost);
    auto host = parse_host(host_text, special);
    if (!host) return std::unexpected(host.error());
    url.host = *host;
  }
  if (port_text && !port_text->empty()) {
    if (!std::all_of(port_text->begin(), port_text->end(), is_digit)) return fail(kBadPort);
    std::uint64_t value = 0;
    for (char c : *port_text) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return fail(kBadPort);
    }
    if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  }
  url.path = parse_path(tail, special);
  if (!special && tail.empty()) url.path.clear();
  return url;
}

}  // namespace velmor::browser
