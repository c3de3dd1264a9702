/*
 * Decides which URLs a built-in browser tab may open by comparing them with how this machine's
 * relay can be reached. RelayIdentity gathers the relay ports, the interface addresses with
 * IPv4-mapped IPv6 folded to IPv4, and the host name's variants. check_tab_url allows about:blank
 * and otherwise only http(s) URLs with a host. It refuses .localhost names, the relay port on this
 * machine's names or addresses, and the origin of the app's own pages. Frame navigations also
 * admit srcdoc, data: and blob: documents, and the download and popup helpers only write a line
 * through the tab's rate-limited TabLog.
 */
#include "browser/tab_policy.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "log/log.hpp"

namespace velmor::browser {
namespace {

constexpr const char* kOwnRelay = "The built-in browser does not open the app's own relay";

IpAddress unmapped(const IpAddress& address) {
  if (const auto* v6 = std::get_if<Ipv6>(&address)) {
    if (auto v4 = v6->mapped_ipv4()) return *v4;
  }
  return address;
}

Result<std::vector<IpAddress>> interface_addresses() {
  ifaddrs* list = nullptr;
  // The errno text becomes the failure that from_parts logs.
  if (getifaddrs(&list) != 0) return fail(std::strerror(errno));
  std::vector<IpAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // Interfaces without an address, and families other than IPv4 and IPv6, add nothing.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // ntohl turns the network-order address into the host-order value that Ipv4 holds.
      out.emplace_back(Ipv4{ntohl(in->sin_addr.s_addr)});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      Ipv6 v6;
      for (int i = 0; i < 8; ++i) {
        // Byte pairs combine high byte first into eight 16-bit pieces; for example, bytes 0x20 and
        // 0x01 give 0x2001.
        v6.pieces[i] = static_cast<std::uint16_t>((in6->sin6_addr.s6_addr[2 * i] << 8) | in6->sin6_addr.s6_addr[2 * i + 1]);
      }
      out.emplace_back(v6);
    }
  }
  freeifaddrs(list);
  return out;
}

std::optional<std::string> machine_host_name() {
  // The buffer is zeroed and read with strnlen, so a name that fills it without a terminator stays
  // bounded.
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer) != 0) return std::nullopt;
  std::string name(buffer, strnlen(buffer, sizeof buffer));
  // An empty or non-UTF-8 name yields no host names.
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::string trim_trailing_dots(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

RelayIdentity RelayIdentity::of_this_machine(std::vector<std::uint16_t> relay_ports,
                                             std::optional<WebUrl> app_page_url) {
  return from_parts(std::move(relay_ports), interface_addresses(), machine_host_name(), std::move(app_page_url));
}

RelayIdentity RelayIdentity::from_parts(std::vector<std::uint16_t> relay_ports,
                                        Result<std::vector<IpAddress>> addresses,
                                        std::optional<std::string> host_name, std::optional<WebUrl> app_page_url) {
  RelayIdentity identity;
  identity.relay_ports = std::move(relay_ports);
  // A failed listing is logged and the identity gets no interface addresses; loopback and
  // unspecified addresses are still caught by is_this_machine.
  if (!addresses) {
    log::warn(log::kApp, fmt::format("Could not list this machine's addresses for the tab policy: {}",
                                     addresses.error().text()));
  } else {
    for (const auto& address : *addresses) identity.addresses.push_back(unmapped(address));
  }
  if (host_name) identity.host_names = hostnames_for(*host_name);
  identity.app_page_url = std::move(app_page_url);
  return identity;
}

// Example: " Box.Example.COM. " is trimmed and lowercased to box.example.com, giving box,
// box.local and box.example.com; "box" gives box and box.local.
std::vector<std::string> hostnames_for(std::string_view host_name) {
  std::string name(host_name);
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!name.empty() && is_space(name.front())) name.erase(name.begin());
  while (!name.empty() && is_space(name.back())) name.pop_back();
  name = trim_trailing_dots(std::move(name));
  for (char& c : name) {
    // Only ASCII letters are lowered; other bytes stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  const std::string short_name = name.substr(0, name.find('.'));
  // A name that starts with a dot, or holds only spaces and dots, has no short name and yields no
  // names.
  if (short_name.empty()) return {};
  std::vector<std::string> names{short_name, short_name + ".local"};
  // "box.local" gives only box and box.local, because the full name would repeat the second entry.
  if (name.find('.') != std::string::npos && name != names[1]) names.push_back(name);
  return names;
}

std::optional<WebUrl> app_page_url(std::string_view dev_url, std::string_view frontend_dist, bool development) {
  const std::string_view text = development ? dev_url : frontend_dist;
  if (text.empty()) return std::nullopt;
  auto url = parse_web_url(text);
  // A front end given as a directory of files is no URL ("../dist" does not
  // parse as an absolute one).
  if (!url) return std::nullopt;
  return *url;
}

bool is_this_machine(const IpAddress& address) {
  const IpAddress plain = unmapped(address);
  if (const auto* v4 = std::get_if<Ipv4>(&plain)) return (v4->value >> 24) == 127 || v4->value == 0;
  const auto& pieces = std::get<Ipv6>(plain).pieces;
  for (int i = 0; i < 7; ++i) {
    if (pieces[i] != 0) return false;
  }
  return pieces[7] == 0 || pieces[7] == 1;
}

Result<WebUrl> check_tab_url(std::string_view text, const RelayIdentity& identity) {
  auto parsed = parse_web_url(text);
  if (!parsed) return fail(fmt::format("Not a valid URL ({}): {}", parsed.error().text(), text));
  WebUrl url = std::move(*parsed);
  // about:blank is accepted before the scheme check.
  if (url.serialize() == "about:blank") return url;
  if (url.scheme != "http" && url.scheme != "https") {
    return fail(fmt::format("The built-in browser opens only http(s) pages, not {}: URLs", url.scheme));
  }
  // A URL with no effective port gets 0, which matches only if 0 is a relay port.
  const std::uint16_t port = url.effective_port().value_or(0);
  const bool relay_port =
      std::find(identity.relay_ports.begin(), identity.relay_ports.end(), port) != identity.relay_ports.end();
  if (!url.host || std::holds_alternative<EmptyHost>(*url.host)) {
    return fail(fmt::format("URL has no host: {}", text));
  }
  if (const auto* domain = std::get_if<Domain>(&*url.host)) {
    // Trailing dots are dropped so "localhost." is judged as "localhost".
    const std::string name = trim_trailing_dots(domain->name);
    // Refused on any port, unlike the names below, which are refused only on a relay port.
    if (name.ends_with(".localhost")) {
      return fail(fmt::format("The built-in browser does not open app-internal hosts ({})", name));
    }
    const bool own_name = name == "localhost" || std::find(identity.host_names.begin(), identity.host_names.end(),
                                                           name) != identity.host_names.end();
    if (relay_port && own_name) return fail(kOwnRelay);
  } else {
    // Any host other than a domain or an empty host is taken here as IPv4 or IPv6.
    IpAddress address = std::holds_alternative<Ipv4>(*url.host) ? IpAddress(std::get<Ipv4>(*url.host))
                                                                 : IpAddress(std::get<Ipv6>(*url.host));
    address = unmapped(address);
    const bool own_address = is_this_machine(address) || std::find(identity.addresses.begin(),
                                                                    identity.addresses.end(),
                                                                    address) != identity.addresses.end();
    if (relay_port && own_address) return fail(kOwnRelay);
  }
  if (identity.app_page_url && identity.app_page_url->has_tuple_origin() && url.origin() == identity.app_page_url->origin()) {
    return fail(fmt::format("The built-in browser does not open the app's own pages ({})", url.origin()));
  }
  return url;
}

bool check_frame_navigation(std::string_view text, const RelayIdentity& identity) {
  if (auto parsed = parse_web_url(text)) {
    // These embedded documents are allowed without the tab checks; everything else, including text
    // that does not parse, goes through check_tab_url.
    if (parsed->serialize() == "about:srcdoc") return true;
    if (parsed->scheme == "data" || parsed->scheme == "blob") return true;
  }
  return check_tab_url(text, identity).has_value();
}

bool download_allowed(const std::string& url, TabLog& log) {
  log.warn(fmt::format("Refused a download in a built-in browser tab: {}", log::clip_for_log(url)));
  // Every download is refused; only the logging depends on the tab's budget.
  return false;
}

void deny_new_window(const std::string& url, TabLog& log) {
  log.warn(fmt::format("Denied a popup from a built-in browser tab: {}", log::clip_for_log(url)));
}

}  // namespace velmor::browser
