#include "browser/request_filter.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmor::browser {
namespace {

bool is_default_port(std::uint16_t port) { return port == 80 || port == 443; }

}  // namespace

// The engine's filter language has no alternation and no counted repeats.
// The URLs it matches are serialised ones, so a special URL always has a
// path after its authority: ":{port}/" right after an authority without a
// slash is the port, never userinfo ("http://a:3847@host/") nor a longer
// port (":38470/").
std::string relay_port_rules(const std::vector<std::uint16_t>& relay_ports) {
  nlohmann::ordered_json rules = nlohmann::ordered_json::array();
  std::vector<std::uint16_t> seen;
  for (const std::uint16_t port : relay_ports) {
    if (is_default_port(port) || std::find(seen.begin(), seen.end(), port) != seen.end()) continue;
    seen.push_back(port);
    rules.push_back({{"trigger", {{"url-filter", fmt::format("^[^:]*://[^/]*:{}/", port)}}},
                     {"action", {{"type", "block"}}}});
  }
  return rules.dump();
}

GuardedPorts::GuardedPorts(std::initializer_list<std::uint16_t> configured) {
  for (const std::uint16_t port : configured) {
    if (port != 0 && std::find(configured_.begin(), configured_.end(), port) == configured_.end()) {
      configured_.push_back(port);
    }
  }
}

bool GuardedPorts::protected_port(std::uint16_t port) const {
  return std::find(latest_ready_.begin(), latest_ready_.end(), port) != latest_ready_.end() || latest_status_ == port;
}

GuardedPorts::Added GuardedPorts::add(std::span<const std::uint16_t> announced, PortSource source) {
  std::lock_guard lock(mutex_);
  std::vector<std::uint16_t> ports;
  for (const std::uint16_t port : announced) {
    if (port != 0) ports.push_back(port);
  }
  if (source == PortSource::ready) {
    latest_ready_ = ports;
  } else if (!ports.empty()) {
    latest_status_ = ports.back();
  }
  Added added;
  for (const std::uint16_t port : ports) {
    if (std::find(configured_.begin(), configured_.end(), port) != configured_.end()) continue;
    if (auto it = std::find(announced_.begin(), announced_.end(), port); it != announced_.end()) {
      // Announced again: the relay still uses it, so it is the last to go.
      announced_.erase(it);
      announced_.push_back(port);
      continue;
    }
    announced_.push_back(port);
    added.changed = true;
    while (announced_.size() > kAnnouncedLimit) {
      // The bound is far above the three protected ports, so one is found.
      auto oldest = std::find_if(announced_.begin(), announced_.end(),
                                 [this](std::uint16_t held) { return !protected_port(held); });
      if (oldest == announced_.end()) break;
      if (!dropped_before_) added.first_dropped = *oldest;
      dropped_before_ = true;
      announced_.erase(oldest);
    }
  }
  if (added.changed) ++version_;
  return added;
}

std::vector<std::uint16_t> GuardedPorts::list() const { return snapshot().ports; }

GuardedPorts::Snapshot GuardedPorts::snapshot() const {
  std::lock_guard lock(mutex_);
  Snapshot out;
  out.ports = configured_;
  out.ports.insert(out.ports.end(), announced_.begin(), announced_.end());
  out.version = version_;
  return out;
}

std::string relay_filter_prefix(std::uint32_t run) { return fmt::format("relay-ports-{:08x}-", run); }

std::string relay_filter_id(std::uint32_t run, std::uint64_t generation) {
  return fmt::format("{}{}", relay_filter_prefix(run), generation);
}

}  // namespace velmor::browser
