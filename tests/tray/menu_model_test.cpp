/*
 * Tests that build_tray_menu turns a ServerState and MenuFacts into a tray menu with fixed ids,
 * labels, enabled flags and check marks, and that tray_image_index picks the icon. Each test
 * builds a state, builds the menu and looks items up with by_id; changing one field between builds
 * shows which label or flag that field drives. The last test checks format_mac.
 */
#include "tray/menu_model.hpp"

#include <gtest/gtest.h>

#include "tray/host_address.hpp"

namespace velmor::tray {
namespace {

using Kind = shell::TrayMenuItem::Kind;

// Searches the top level and then each item's direct children, in menu order, and returns the
// first match. Deeper levels are not searched, and an unknown id throws, which gtest reports as a
// failure of the test.
const shell::TrayMenuItem& by_id(const shell::TrayMenu& menu, const std::string& id) {
  for (const auto& item : menu) {
    if (item.id == id) return item;
    for (const auto& child : item.children) {
      if (child.id == id) return child;
    }
  }
  throw std::runtime_error("no item " + id);
}

TEST(TrayMenuModel, FreshStartBeforeReady) {
  // Built with port 3847 and left not running, so the labels show the stopped state.
  ServerState s(3847);
  MenuFacts facts;
  facts.local_ip = "10.1.2.3";
  // local_ip is set, so the network label uses it instead of the loopback address seen in later
  // tests.
  const auto menu = build_tray_menu(s, facts);

  // The main menu's order and kinds, separators included.
  std::vector<std::string> ids;
  // Separators are compared as "-" because only their position matters, not their ids.
  for (const auto& item : menu) ids.push_back(item.kind == Kind::Separator ? "-" : item.id);
  const std::vector<std::string> expected_ids{
      "status",  "version", "extension", "sync", "mode", "clients", "storage", "-", "browsers", "-", "network",
      "toggle_sidebar", "-", "home_hub", "-", "open_browser_https", "open_browser_http", "-", "restart_server",
      "use_installed_version", "-", "view_logs", "copy_debug_log", "-", "cert", "-", "settings_hint", "-",
      "check_updates", "-", "quit"};
  EXPECT_EQ(ids, expected_ids);

  // Submenu entries such as no_browsers and home_hub_wol_status are also checked here, since by_id
  // also searches children.
  const std::pair<const char*, const char*> labels[] = {
      {"status", "Status: Stopped"},
      {"version", "Server: 0.1.0"},
      {"extension", "Extension: Disconnected"},
      {"sync", "Sync: Not synced"},
      {"mode", "Mode: Standalone Server"},
      {"clients", "Clients: 0"},
      {"storage", "Storage: --"},
      {"browsers", "Browsers: None"},
      {"no_browsers", "No browsers connected"},
      {"network", "Network: 10.1.2.3:3847"},
      {"toggle_sidebar", "Show Sidebar"},
      {"home_hub", "Home Hub"},
      {"cert", "HTTPS: Not available"},
      {"check_updates", "Check for Updates\u2026"},
      {"quit", "Quit Velmor"},
      {"home_hub_wol_status", "Wake-on-LAN: 10.1.2.3"},
  };
  for (const auto& [id, label] : labels) EXPECT_EQ(by_id(menu, id).label, label) << id;

  // Informational lines are disabled; open_browser_https is disabled because HTTPS is off.
  for (const char* id : {"status", "version", "extension", "sync", "mode", "clients", "storage", "cert",
                         "settings_hint", "no_browsers", "open_browser_https", "home_hub_prevent_sleep",
                         "home_hub_wol_status"}) {
    EXPECT_FALSE(by_id(menu, id).enabled) << id;
  }
  for (const char* id : {"browsers", "network", "toggle_sidebar", "home_hub", "open_browser_http", "restart_server",
                         "use_installed_version", "view_logs", "copy_debug_log", "check_updates", "quit",
                         "home_hub_toggle", "home_hub_launch_at_login"}) {
    EXPECT_TRUE(by_id(menu, id).enabled) << id;
  }
  // In both the stopped state (2 and 3) and the running state (0 and 1), passing true gives the
  // next index.
  EXPECT_EQ(tray_image_index(s, false), 2u);
  EXPECT_EQ(tray_image_index(s, true), 3u);
}

TEST(TrayMenuModel, RunningWithHttpsBrowsersAndPanelShown) {
  ServerState s(3847);
  s.running = true;
  s.https_enabled = true;
  s.https_port = 3848;
  // Each entry gives an id, type, name, active flag and tab count.
  s.browsers = {{"a", "chrome", "Chrome", true, 1}, {"b", "firefox", "Firefox", false, 0}};
  MenuFacts facts;
  facts.sidepanel_visible = true;
  const auto menu = build_tray_menu(s, facts);
  EXPECT_EQ(by_id(menu, "status").label, "Status: Running on port 3847 (HTTPS: 3848)");
  EXPECT_EQ(by_id(menu, "network").label, "Network: 127.0.0.1:3848 (HTTPS)");
  EXPECT_EQ(by_id(menu, "mode").label, "Mode: Server + Relay");
  EXPECT_EQ(by_id(menu, "toggle_sidebar").label, "Hide Sidebar");
  EXPECT_TRUE(by_id(menu, "open_browser_https").enabled);
  const auto& browsers = by_id(menu, "browsers");
  EXPECT_EQ(browsers.label, "Browsers: 2 connected");
  ASSERT_EQ(browsers.children.size(), 2u);
  // Child ids are "browser_" plus the browser id. The tab count is shown only when it is nonzero,
  // so Firefox with 0 tabs shows just its name.
  EXPECT_EQ(browsers.children[0], shell::TrayMenuItem::item("browser_a", "Chrome (1 tab)", false));
  EXPECT_EQ(browsers.children[1], shell::TrayMenuItem::item("browser_b", "Firefox", false));
  EXPECT_EQ(tray_image_index(s, false), 0u);
  EXPECT_EQ(tray_image_index(s, true), 1u);

  // Browsers still listed after the relay stopped: the mode says so, the image is idle.
  s.running = false;
  // The mode follows the browser list rather than running, while the icon follows running.
  EXPECT_EQ(by_id(build_tray_menu(s, facts), "mode").label, "Mode: Server + Relay");
  EXPECT_EQ(tray_image_index(s, false), 2u);
}

TEST(TrayMenuModel, HomeHubSubmenu) {
  ServerState s(3847);
  MenuFacts facts;
  facts.local_ip = "192.168.0.9";
  facts.mac_address = "AA:BB:CC:DD:EE:FF";

  // Off, with the inhibitor still held: Prevent System Sleep is disabled but checked.
  facts.sleep_prevention_active = true;
  auto menu = build_tray_menu(s, facts);
  const auto& hub = by_id(menu, "home_hub");
  EXPECT_EQ(hub.label, "Home Hub");
  ASSERT_EQ(hub.children.size(), 6u);
  EXPECT_EQ(hub.children[0], shell::TrayMenuItem::check("home_hub_toggle", "Enable Home Hub Mode", true, false));
  EXPECT_EQ(hub.children[1].kind, Kind::Separator);
  EXPECT_EQ(hub.children[2], shell::TrayMenuItem::check("home_hub_launch_at_login", "Launch at Login", true, false));
  EXPECT_EQ(hub.children[3], shell::TrayMenuItem::check("home_hub_prevent_sleep", "Prevent System Sleep", false, true));
  EXPECT_EQ(hub.children[4].kind, Kind::Separator);
  // A known MAC address is added in parentheses; without one, as in the first test, the label has
  // only the IP address.
  EXPECT_EQ(hub.children[5].label, "Wake-on-LAN: 192.168.0.9 (AA:BB:CC:DD:EE:FF)");

  facts.home_hub_enabled = true;
  facts.sleep_prevention_active = false;
  // Any active option replaces the plain "(Active)" suffix, and with both options set the suffix
  // lists both.
  EXPECT_EQ(by_id(build_tray_menu(s, facts), "home_hub").label, "Home Hub (Active)");
  EXPECT_TRUE(by_id(build_tray_menu(s, facts), "home_hub_prevent_sleep").enabled);
  facts.launch_at_login = true;
  facts.sleep_prevention_active = true;
  menu = build_tray_menu(s, facts);
  EXPECT_EQ(by_id(menu, "home_hub").label, "Home Hub (Auto-start, Awake)");
  EXPECT_TRUE(by_id(menu, "home_hub_toggle").checked);
  EXPECT_TRUE(by_id(menu, "home_hub_launch_at_login").checked);
}

// A known HTTPS port is ignored everywhere while https_enabled is false.
TEST(TrayMenuModel, HttpsPortKnownWhileHttpsOff) {
  ServerState s(3847);
  s.running = true;
  s.https_port = 3848;
  const auto menu = build_tray_menu(s, {});
  EXPECT_EQ(by_id(menu, "status").label, "Status: Running on port 3847");
  EXPECT_EQ(by_id(menu, "network").label, "Network: 127.0.0.1:3847");
  EXPECT_EQ(by_id(menu, "cert").label, "HTTPS: Not available");
  EXPECT_FALSE(by_id(menu, "open_browser_https").enabled);
}

TEST(TrayHostAddress, MacFormat) {
  // Bytes are printed as two upper-case hex digits each, with leading zeros kept, joined by
  // colons.
  EXPECT_EQ(format_mac({0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xff}), "00:1A:2B:C3:D4:FF");
}

}  // namespace
}  // namespace velmor::tray
