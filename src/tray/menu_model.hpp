// The tray menu as data: every item, label and state, built from a copy of
// ServerState and the local facts read for one rebuild. Pure, so that each
// state of the relay can be checked without a desktop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shell/tray_icon.hpp"
#include "sidecar/server_state.hpp"

namespace velmor::tray {

// Everything besides ServerState that one rebuild reads.
struct MenuFacts {
  std::uint64_t now_ms = 0;
  bool home_hub_enabled = false;
  bool launch_at_login = false;
  bool sleep_prevention_active = false;
  bool sidepanel_visible = false;
  std::string local_ip = "127.0.0.1";
  std::optional<std::string> mac_address;  // "AA:BB:CC:DD:EE:FF"
};

shell::TrayMenu build_tray_menu(const ServerState& state, const MenuFacts& facts);

// Which of the four tray images fits: 0 connected/light, 1 connected/dark,
// 2 idle/light, 3 idle/dark. Connected means running with a browser attached.
unsigned tray_image_index(const ServerState& state, bool dark);

}  // namespace velmor::tray
