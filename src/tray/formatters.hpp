// The texts of the tray menu's status lines, from a copy of ServerState.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sidecar/server_state.hpp"

namespace velmor::tray {

// The relay version the menu shows (the relay does not report its own).
inline constexpr std::string_view kServerVersion = "0.1.0";

// "Status: Stopped", or "Status: Running on port {}" with " (HTTPS: {})" when
// HTTPS is on and its port known.
std::string format_status_line(const ServerState& state);
// "Server: {}" then "UI: {}" and "Agent: {}" when known, joined by " | ".
std::string format_version_line(std::string_view server_version, const ServerState& state);
// The extension build with its counts, flags and sync age in brackets, or a
// waiting text without a build. `now_ms`: milliseconds since the Unix epoch.
std::string format_sync_text(const ServerState& state, std::uint64_t now_ms);
// "now", "{}s", "{}m" or "{}h" for an age in milliseconds.
std::string format_sync_age(std::uint64_t age_ms);
// "Storage: --" when every figure is 0, else the size and the three counts.
std::string format_storage_line(const ServerState& state);
// "{} B", then KB, MB and GB with one decimal (binary units).
std::string format_bytes(std::uint64_t bytes);
// The certificate line: not available without HTTPS, else the fingerprint's
// first 20 bytes (never splitting a character) and three full stops.
std::string format_cert_line(const ServerState& state);
// "Home Hub", "Home Hub (Active)" or "Home Hub ({tags})".
std::string format_home_hub_title(bool enabled, bool launch_at_login, bool awake);
// "Browsers: {} connected" or "Browsers: None".
std::string format_browsers_title(std::size_t connected);
// A browser's name, with "({n} tab)" or "({n} tabs)" when it has tabs.
std::string format_browser_label(const ConnectedBrowser& browser);
// "Network: {ip}:{port}", with " (HTTPS)" and the HTTPS port when HTTPS is on
// and its port known.
std::string format_network_line(const ServerState& state, std::string_view local_ip);
// "Wake-on-LAN: {ip} ({mac})", or without the MAC when there is none.
std::string format_wol_line(std::string_view local_ip, const std::optional<std::string>& mac);

}  // namespace velmor::tray
