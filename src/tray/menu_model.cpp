/*
 * Builds the whole tray menu as a TrayMenu value from a ServerState copy and MenuFacts, with
 * labels from the formatters. Item ids such as "home_hub_toggle" are the names the Home Hub
 * actions are bound to. Reading nothing and changing nothing, the function gives the same menu for
 * the same inputs, and tray_image_index picks the icon from the same state.
 */
#include "tray/menu_model.hpp"

#include <fmt/format.h>

#include "tray/formatters.hpp"

namespace velmor::tray {

using shell::TrayMenuItem;

shell::TrayMenu build_tray_menu(const ServerState& state, const MenuFacts& facts) {
  const auto sep = TrayMenuItem::separator;

  // Prevent System Sleep receives facts.home_hub_enabled as its third argument, the same condition
  // under which prevent_sleep_clicked acts.
  shell::TrayMenu home_hub{
      TrayMenuItem::check("home_hub_toggle", "Enable Home Hub Mode", true, facts.home_hub_enabled),
      sep(),
      TrayMenuItem::check("home_hub_launch_at_login", "Launch at Login", true, facts.launch_at_login),
      TrayMenuItem::check("home_hub_prevent_sleep", "Prevent System Sleep", facts.home_hub_enabled,
                          facts.sleep_prevention_active),
      sep(),
      TrayMenuItem::item("home_hub_wol_status", format_wol_line(facts.local_ip, facts.mac_address), false),
  };

  shell::TrayMenu browsers;
  for (const auto& browser : state.browsers) {
    // Each browser's item id is "browser_" followed by the relay's browser id.
    browsers.push_back(TrayMenuItem::item("browser_" + browser.id, format_browser_label(browser), false));
  }
  // A placeholder item keeps the submenu from being empty when no browser is attached.
  if (browsers.empty()) browsers.push_back(TrayMenuItem::item("no_browsers", "No browsers connected", false));

  // The mode line depends only on whether any browser is attached. The HTTPS open item receives
  // state.https_enabled.
  return {
      TrayMenuItem::item("status", format_status_line(state), false),
      TrayMenuItem::item("version", format_version_line(kServerVersion, state), false),
      TrayMenuItem::item("extension", state.extension_connected ? "Extension: Connected" : "Extension: Disconnected",
                         false),
      TrayMenuItem::item("sync", "Sync: " + format_sync_text(state, facts.now_ms), false),
      TrayMenuItem::item("mode", state.browsers.empty() ? "Mode: Standalone Server" : "Mode: Server + Relay", false),
      TrayMenuItem::item("clients", fmt::format("Clients: {}", state.client_count), false),
      TrayMenuItem::item("storage", format_storage_line(state), false),
      sep(),
      TrayMenuItem::submenu("browsers", format_browsers_title(state.browsers.size()), std::move(browsers)),
      sep(),
      TrayMenuItem::item("network", format_network_line(state, facts.local_ip)),
      TrayMenuItem::item("toggle_sidebar", facts.sidepanel_visible ? "Hide Sidebar" : "Show Sidebar"),
      sep(),
      TrayMenuItem::submenu("home_hub",
                            format_home_hub_title(facts.home_hub_enabled, facts.launch_at_login,
                                                  facts.sleep_prevention_active),
                            std::move(home_hub)),
      sep(),
      TrayMenuItem::item("open_browser_https", "Open in Browser (HTTPS)", state.https_enabled),
      TrayMenuItem::item("open_browser_http", "Open in Browser (HTTP)"),
      sep(),
      TrayMenuItem::item("restart_server", "Restart Server"),
      TrayMenuItem::item("use_installed_version", "Use the Installed Version"),
      sep(),
      TrayMenuItem::item("view_logs", "View Logs"),
      TrayMenuItem::item("copy_debug_log", "Copy Debug Log"),
      sep(),
      TrayMenuItem::item("cert", format_cert_line(state), false),
      sep(),
      TrayMenuItem::item("settings_hint", "Use Settings in app to manage data", false),
      sep(),
      TrayMenuItem::item("check_updates", "Check for Updates\u2026"),
      sep(),
      TrayMenuItem::item("quit", "Quit Velmor"),
  };
}

unsigned tray_image_index(const ServerState& state, bool dark) {
  const bool connected = state.running && !state.browsers.empty();
  // Dark adds 1 and idle adds 2. Example: running with a browser on a dark taskbar gives 1, and a
  // stopped relay on a light one gives 2.
  return (dark ? 1u : 0u) + (connected ? 0u : 2u);
}

}  // namespace velmor::tray
