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
  (void)add(std::span<const std::uint16_t>(configured.begin(), configured.size()));
}

bool GuardedPorts::add(std::span<const std::uint16_t> announced) {
  std::lock_guard lock(mutex_);
  bool grew = false;
  for (const std::uint16_t port : announced) {
    if (port == 0 || std::find(ports_.begin(), ports_.end(), port) != ports_.end()) continue;
    ports_.push_back(port);
    grew = true;
  }
  return grew;
}

std::vector<std::uint16_t> GuardedPorts::list() const {
  std::lock_guard lock(mutex_);
  return ports_;
}

std::string relay_filter_id(const std::vector<std::uint16_t>& relay_ports) {
  std::string id = "relay-ports";
  for (const std::uint16_t port : relay_ports) id += fmt::format("-{}", port);
  return id;
}

}  // namespace velmor::browser
