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
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace velmor::browser {

// The filter's rules (the engine's content-blocker JSON): one rule per relay
// port, blocking every resource type. A port that is a scheme's default
// (80, 443) gets no rule: its URLs carry no port, and a rule would block the
// whole web; the navigation policy alone guards such a relay.
std::string relay_port_rules(const std::vector<std::uint16_t>& relay_ports);

// The ports the tabs are kept off: the two of the relay's configuration and
// every port the relay has announced since the program started, each once,
// in the order first seen. The set only grows: a STATUS that names no HTTPS
// port (the development relay's periodic one) gives no port back, since the
// relay may still listen on it. Any thread.
class GuardedPorts {
 public:
  explicit GuardedPorts(std::initializer_list<std::uint16_t> configured);
  // Adds the ports not guarded yet (0 names none); true when one was new.
  bool add(std::span<const std::uint16_t> announced);
  std::vector<std::uint16_t> list() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint16_t> ports_;
};

// The name under which the compiled rules for these ports are stored.
std::string relay_filter_id(const std::vector<std::uint16_t>& relay_ports);

}  // namespace velmor::browser
