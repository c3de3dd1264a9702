// This machine's address on the local network, for the tray's network and
// Wake-on-LAN lines.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace velmor::tray {

// The IPv4 address of the first interface that is up and not the loopback,
// in dotted decimal; "127.0.0.1" when there is none.
std::string get_local_ip();

// The hardware address of that interface (or of the first other interface
// that is up, not the loopback and has one), when there is one.
std::optional<std::string> local_mac_address();

// Six bytes as "AA:BB:CC:DD:EE:FF".
std::string format_mac(const std::array<std::uint8_t, 6>& bytes);

}  // namespace velmor::tray
