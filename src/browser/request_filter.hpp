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
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmor::browser {

// The filter's rules (the engine's content-blocker JSON): one rule per relay
// port, blocking every resource type. A port that is a scheme's default
// (80, 443) gets no rule: its URLs carry no port, and a rule would block the
// whole web; the navigation policy alone guards such a relay.
std::string relay_port_rules(const std::vector<std::uint16_t>& relay_ports);

// Which kind of relay event announced ports.
enum class PortSource { ready, status };

// The ports the tabs are kept off: the two of the relay's configuration and
// the ports the relay announced since the program started (READY's two,
// STATUS's HTTPS port), each once. A STATUS that names no HTTPS port (the
// development relay's periodic one) gives no port back, since the relay may
// still listen on it. The relay can announce any number of ports, and every
// port costs a rule in every tab's filter, so at most kAnnouncedLimit
// announced ports are kept besides the configured ones: past that, the port
// announced longest ago is let go first, never a configured port nor one of
// the latest READY or of the latest STATUS that named a port (the ports the
// relay says it listens on now). A port announced again counts as newly
// announced. Any thread.
class GuardedPorts {
 public:
  static constexpr std::size_t kAnnouncedLimit = 64;

  // The guarded ports as of one moment: configured first, then the announced
  // ones from the longest ago. `version` grows whenever the set changes.
  struct Snapshot {
    std::vector<std::uint16_t> ports;
    std::uint64_t version = 0;
  };
  struct Added {
    bool changed = false;  // a port came or went
    // The first port ever let go to keep the bound (said once by the caller).
    std::optional<std::uint16_t> first_dropped;
  };

  explicit GuardedPorts(std::initializer_list<std::uint16_t> configured);
  // Guards the ports one event announced (0 names none).
  Added add(std::span<const std::uint16_t> announced, PortSource source);
  std::vector<std::uint16_t> list() const;
  Snapshot snapshot() const;

 private:
  bool protected_port(std::uint16_t port) const;

  mutable std::mutex mutex_;
  std::vector<std::uint16_t> configured_;
  std::deque<std::uint16_t> announced_;  // longest ago first
  std::vector<std::uint16_t> latest_ready_;
  std::optional<std::uint16_t> latest_status_;
  std::uint64_t version_ = 0;
  bool dropped_before_ = false;
};

// The name under which one compilation's rules are stored: "relay-ports-",
// the run's token in hex, "-" and the compilation's number. It names the
// compilation, not its ports, since the engine's store refuses a name of 240
// characters or more (37 five-digit ports); the token tells the filters of
// this run from those an earlier run left in the store.
std::string relay_filter_prefix(std::uint32_t run);
std::string relay_filter_id(std::uint32_t run, std::uint64_t generation);

}  // namespace velmor::browser
