// What a built-in browser tab may show: ordinary web pages, never the relay of
// this machine, app-internal hosts or the application's own pages. Every host
// is read as the web engine reads it (browser/web_url.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "browser/tab_log.hpp"
#include "browser/web_url.hpp"

namespace velmor::browser {

using IpAddress = std::variant<Ipv4, Ipv6>;

// How the relay of this machine can be reached: its ports, this machine's
// addresses and names, and the URL of the application's own pages. Built
// fresh for each tab creation and navigation request.
struct RelayIdentity {
  std::vector<std::uint16_t> relay_ports;
  std::vector<IpAddress> addresses;  // IPv4-mapped IPv6 stored as IPv4
  std::vector<std::string> host_names;
  std::optional<WebUrl> app_page_url;

  // Lists the interfaces' addresses and reads the host name.
  static RelayIdentity of_this_machine(std::vector<std::uint16_t> relay_ports, std::optional<WebUrl> app_page_url);
  // `addresses` is the interface list, or the error text of listing it.
  static RelayIdentity from_parts(std::vector<std::uint16_t> relay_ports, Result<std::vector<IpAddress>> addresses,
                                  std::optional<std::string> host_name, std::optional<WebUrl> app_page_url);
};

// The names under which this machine may be reached: short name, short name
// with ".local", and the full name when it has a domain part.
std::vector<std::string> hostnames_for(std::string_view host_name);

// The application's own pages when they are served from a URL: the
// development server with `development`, else the front end when it is a URL.
std::optional<WebUrl> app_page_url(std::string_view dev_url, std::string_view frontend_dist, bool development);

// Loopback and unspecified addresses, IPv4 and IPv6, and their mapped forms.
bool is_this_machine(const IpAddress& address);

// The URL that a tab may open, or the refusal text for the relay.
Result<WebUrl> check_tab_url(std::string_view url, const RelayIdentity& identity);

// Whether a navigation inside a tab may go on (srcdoc, data: and blob:
// documents, and whatever check_tab_url allows).
bool check_frame_navigation(std::string_view url, const RelayIdentity& identity);

// A download request of a tab: logged (within the tab's log budget, the URL
// clipped) and refused.
bool download_allowed(const std::string& url, TabLog& log);
// A popup request of a tab: logged like a download; the caller denies it.
void deny_new_window(const std::string& url, TabLog& log);

}  // namespace velmor::browser
