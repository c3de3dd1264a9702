/*
 * Finds this machine's LAN IPv4 address and a hardware address from a getifaddrs snapshot, reading
 * link addresses from AF_PACKET entries. Interfaces owns one snapshot and frees it when it goes
 * out of scope. get_local_ip and local_mac_address each take their own snapshot. The MAC search
 * prefers the interface that carries the IPv4 address get_local_ip would choose.
 */
#include "tray/host_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace velmor::tray {
namespace {

bool usable(const ifaddrs* entry) {
  // An entry counts only if it has an address and is up and not the loopback.
  return entry->ifa_addr != nullptr && (entry->ifa_flags & IFF_UP) && !(entry->ifa_flags & IFF_LOOPBACK);
}

struct Interfaces {
  ifaddrs* list = nullptr;
  Interfaces() {
    // On failure the list stays null. The loops then see an empty list, and callers take their
    // fallbacks.
    if (getifaddrs(&list) != 0) list = nullptr;
  }
  ~Interfaces() {
    if (list) freeifaddrs(list);
  }
  // Copying is deleted so each list is freed exactly once.
  Interfaces(const Interfaces&) = delete;
  Interfaces& operator=(const Interfaces&) = delete;

  const ifaddrs* first_ipv4() const {
    for (auto* entry = list; entry; entry = entry->ifa_next) {
      if (usable(entry) && entry->ifa_addr->sa_family == AF_INET) return entry;
    }
    return nullptr;
  }
};

std::optional<std::array<std::uint8_t, 6>> hardware_address(const ifaddrs* entry) {
  if (!usable(entry) || entry->ifa_addr->sa_family != AF_PACKET) return std::nullopt;
  const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
  // Only 6-byte link addresses are taken, and an all-zero one is rejected as no address.
  if (link->sll_halen != 6) return std::nullopt;
  std::array<std::uint8_t, 6> bytes{};
  std::memcpy(bytes.data(), link->sll_addr, 6);
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return bytes;
}

}  // namespace

std::string get_local_ip() {
  Interfaces interfaces;
  const auto* entry = interfaces.first_ipv4();
  if (entry == nullptr) return "127.0.0.1";
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
  // A failed conversion falls back to the loopback address, just like having no interface.
  if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) return "127.0.0.1";
  return text;
}

std::optional<std::string> local_mac_address() {
  Interfaces interfaces;
  const auto* preferred = interfaces.first_ipv4();
  std::optional<std::array<std::uint8_t, 6>> fallback;
  for (auto* entry = interfaces.list; entry; entry = entry->ifa_next) {
    auto bytes = hardware_address(entry);
    if (!bytes) continue;
    // An interface's AF_INET and AF_PACKET addresses are separate list entries. They are matched
    // by their shared interface name.
    if (preferred && std::strcmp(preferred->ifa_name, entry->ifa_name) == 0) return format_mac(*bytes);
    // The first other usable hardware address is kept and returned only when no entry matches the
    // preferred interface.
    if (!fallback) fallback = bytes;
  }
  if (fallback) return format_mac(*fallback);
  return std::nullopt;
}

std::string format_mac(const std::array<std::uint8_t, 6>& b) {
  // Each byte is printed as two uppercase hex digits, joined by colons.
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

}  // namespace velmor::tray
