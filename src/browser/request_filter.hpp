// The request filter of the tabs: the web engine refuses every request of a
// tab page to one of the relay's ports, whatever host the URL names.
//
// The navigation policy (tab_policy.hpp) sees only navigations, and only
// host names as written; a page's images, fetches, sockets and beacons, and a
// name that merely resolves to a loopback address (an /etc/hosts alias, a
// public name pointing at 127.0.0.1), pass it. The engine's content filter
// sees every load and redirect, WebSockets included, but not name resolution,
// so it refuses the relay's ports on every host: a tab cannot reach a remote
// server that happens to listen on one of them either.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace velmor::browser {

// The filter's rules (the engine's content-blocker JSON): one rule per relay
// port, blocking every resource type. A port that is a scheme's default
// (80, 443) gets no rule: its URLs carry no port, and a rule would block the
// whole web; the navigation policy alone guards such a relay.
std::string relay_port_rules(const std::vector<std::uint16_t>& relay_ports);

// The ports a tab is kept off: those the relay has announced so far, then
// those its configuration gives it, each once. A tab keeps the filter of the
// moment it opened, and the relay may announce its HTTPS port only later.
std::vector<std::uint16_t> guarded_relay_ports(std::vector<std::uint16_t> announced,
                                               std::initializer_list<std::uint16_t> configured);

// The name under which the compiled rules for these ports are stored.
std::string relay_filter_id(const std::vector<std::uint16_t>& relay_ports);

}  // namespace velmor::browser
