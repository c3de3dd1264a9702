#include "context/command_access.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/documents.hpp"

namespace velmor::context {
namespace {

std::vector<std::string> group(std::string_view prefix, std::vector<std::string> names) {
  for (auto& name : names) name = std::string(prefix) + name;
  return names;
}

// The commands the side panel is granted, group by group.
std::vector<std::string> expected_commands() {
  std::vector<std::vector<std::string>> groups = {
      {"get_app_build", "get_app_version", "pick_files", "pick_folder", "voice_hotkey_status"},
      group("plugin:app|", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                            "shell_version", "supports_multiple_windows", "version"}),
      group("plugin:deep-link|", {"get_current"}),
      group("plugin:event|", {"emit", "emit_to", "listen", "unlisten"}),
      group("plugin:image|", {"from_bytes", "from_path", "new", "rgba", "size"}),
      group("plugin:menu|", {"append",
                             "create_default",
                             "get",
                             "insert",
                             "is_checked",
                             "is_enabled",
                             "items",
                             "new",
                             "popup",
                             "prepend",
                             "remove",
                             "remove_at",
                             "set_accelerator",
                             "set_as_app_menu",
                             "set_as_help_menu_for_nsapp",
                             "set_as_window_menu",
                             "set_as_windows_menu_for_nsapp",
                             "set_checked",
                             "set_enabled",
                             "set_icon",
                             "set_text",
                             "text"}),
      group("plugin:notification|",
            {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
             "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
             "register_listener", "remove_active", "request_permission", "show"}),
      group("plugin:path|",
            {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}),
      group("plugin:resources|", {"close"}),
      group("plugin:shell|", {"kill", "open", "spawn", "stdin_write"}),
      group("plugin:tray|", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                             "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                             "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}),
      group("plugin:webview|", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}),
      group("plugin:window|",
            {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
             "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
             "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
             "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
             "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
             "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
             "scale_factor",       "scene_identifier",   "theme",           "title"}),
  };
  std::vector<std::string> all;
  for (auto& g : groups) all.insert(all.end(), g.begin(), g.end());
  std::ranges::sort(all);
  return all;
}

class CompiledTable : public ::testing::Test {
 protected:
  void SetUp() override {
    auto resolved = resolve_command_access(testing::capability_document(), testing::manifest_document());
    ASSERT_TRUE(resolved.has_value()) << resolved.error().text();
    table = std::move(*resolved);
  }
  CommandAccessTable table;
};

TEST_F(CompiledTable, Grants118CommandsThreeGrantsEachInOrder) {
  std::vector<std::string> names;
  for (const auto& [name, grants] : table.allowed) names.push_back(name);
  EXPECT_EQ(names.size(), 118u);
  EXPECT_EQ(names, expected_commands());
  EXPECT_TRUE(table.denied.empty());

  for (const auto& [name, grants] : table.allowed) {
    ASSERT_EQ(grants.size(), 3u) << name;
    EXPECT_FALSE(grants[0].remote.has_value()) << name;
    ASSERT_TRUE(grants[1].remote && grants[2].remote) << name;
    EXPECT_EQ(grants[1].remote->text(), "http://127.0.0.1:*");
    EXPECT_EQ(grants[2].remote->text(), "http://localhost:*");
    for (const Grant& grant : grants) {
      ASSERT_EQ(grant.windows.size(), 1u);
      ASSERT_EQ(grant.webviews.size(), 1u);
      EXPECT_EQ(grant.windows[0].text(), "sidepanel");
      EXPECT_EQ(grant.webviews[0].text(), "sidepanel");
      EXPECT_FALSE(grant.scope.has_value());
    }
  }
}

TEST_F(CompiledTable, DecidesCallsByLabelAndOrigin) {
  struct Case {
    std::string command, webview, window, url;
    bool allowed;
  };
  const std::string relay = "http://127.0.0.1:3847/sidepanel.html";
  const std::vector<Case> cases = {
      {"pick_files", "sidepanel", "sidepanel", relay, true},
      {"get_app_version", "sidepanel", "sidepanel", relay, true},
      {"plugin:shell|open", "sidepanel", "sidepanel", relay, true},
      {"plugin:window|is_visible", "sidepanel", "sidepanel", "http://localhost:3847/sidepanel.html", true},
      {"pick_folder", "sidepanel", "sidepanel", "http://LOCALHOST/", true},
      {"notify", "sidepanel", "sidepanel", relay, false},
      {"plugin:notification|notify", "sidepanel", "sidepanel", "http://127.0.0.1:3847", true},
      // The start page, the application's own origin.
      {"voice_hotkey_status", "sidepanel", "sidepanel", "velmor-app://localhost/index.html", true},
      {"plugin:app|version", "sidepanel", "sidepanel", std::string(kAppOrigin), true},
      {"pick_files", "sidepanel", "sidepanel", "velmor-app://localhost:9/index.html", false},
      {"pick_files", "sidepanel", "sidepanel", "velmor-app://localhost.example/index.html", false},
      // HTTPS, other hosts, the machine's network address.
      {"pick_files", "sidepanel", "sidepanel", "https://127.0.0.1:3848/sidepanel.html", false},
      {"pick_files", "sidepanel", "sidepanel", "https://localhost/", false},
      {"pick_files", "sidepanel", "sidepanel", "http://192.168.1.20:3847/sidepanel.html", false},
      {"pick_files", "sidepanel", "sidepanel", "http://example.com/", false},
      {"pick_files", "sidepanel", "sidepanel", "http://127.0.0.1.example.com:3847/", false},
      {"pick_files", "sidepanel", "sidepanel", "http://127.0.0.1:3847@example.com/", false},
      {"pick_files", "sidepanel", "sidepanel", "http://example.com\\@127.0.0.1:3847/", false},
      {"pick_files", "sidepanel", "sidepanel", "about:blank", false},
      {"pick_files", "sidepanel", "sidepanel", "", false},
      // Other labels: a browser tab, a second window, a mismatched pair.
      {"pick_files", "browser_tab_1", "browser_tab_1", relay, false},
      {"pick_files", "browser_tab_1", "browser_tab_1", "velmor-app://localhost/index.html", false},
      {"plugin:shell|open", "browser_tab_12", "browser_tab_12", "https://example.com/", false},
      {"pick_files", "settings", "settings", relay, false},
      {"pick_files", "browser_tab_1", "sidepanel", relay, false},
      {"pick_files", "sidepanel", "browser_tab_1", relay, false},
      {"pick_files", "sidepanel2", "sidepanel2", relay, false},
      // Commands of plugins driven by native code only, and ungranted ones.
      {"plugin:updater|check", "sidepanel", "sidepanel", relay, false},
      {"plugin:dialog|open", "sidepanel", "sidepanel", relay, false},
      {"plugin:autostart|enable", "sidepanel", "sidepanel", relay, false},
      {"plugin:global-shortcut|register", "sidepanel", "sidepanel", relay, false},
      {"plugin:shell|execute", "sidepanel", "sidepanel", relay, false},
      {"plugin:window|set_position", "sidepanel", "sidepanel", relay, false},
      {"plugin:webview|create_webview_window", "sidepanel", "sidepanel", relay, false},
  };
  for (const auto& c : cases) {
    auto decision = authorize(table, {c.command, c.webview, c.window, c.url});
    EXPECT_EQ(decision.has_value(), c.allowed) << c.command << " " << c.webview << "/" << c.window << " " << c.url;
    if (!c.allowed && !decision) {
      EXPECT_EQ(decision.error().text(), "Command " + c.command + " not allowed by ACL");
    }
  }
}

TEST_F(CompiledTable, ProgramCommandsReachNoProgramWithoutAScope) {
  const std::string relay = "http://127.0.0.1:3847/sidepanel.html";
  for (std::string command : {"plugin:shell|spawn", "plugin:shell|stdin_write", "plugin:shell|kill"}) {
    auto grant = authorize(table, {command, "sidepanel", "sidepanel", relay});
    ASSERT_TRUE(grant.has_value()) << command;
    auto scope = check_program_scope(command, *grant);
    ASSERT_FALSE(scope.has_value()) << command;
    EXPECT_EQ(scope.error().text(), "Command " + command + " refused: no program scope is configured");
  }
  auto open = authorize(table, {"plugin:shell|open", "sidepanel", "sidepanel", relay});
  ASSERT_TRUE(open.has_value());
  EXPECT_TRUE(check_program_scope("plugin:shell|open", *open).has_value());

  Grant scoped = *open;
  scoped.scope = "programs";
  EXPECT_TRUE(check_program_scope("plugin:shell|spawn", scoped).has_value());
}

TEST(CompiledDocuments, ManifestsDefineOneCommandPerPermission) {
  auto manifests = nlohmann::json::parse(testing::manifest_document());
  EXPECT_EQ(manifests.size(), 18u);
  std::size_t permissions = 0;
  for (const auto& [ns, manifest] : manifests.items()) {
    EXPECT_TRUE(manifest.at("permission_sets").empty()) << ns;
    EXPECT_EQ(manifest.contains("global_scope_schema"), ns == "shell") << ns;
    for (const auto& [name, permission] : manifest.at("permissions").items()) {
      ++permissions;
      const auto& commands = permission.at("commands");
      EXPECT_EQ(commands.at("allow").size() + commands.at("deny").size(), 1u) << ns << " " << name;
      bool allows = name.starts_with("allow-");
      EXPECT_EQ(commands.at(allows ? "allow" : "deny").size(), 1u) << ns << " " << name;
      EXPECT_EQ(permission.at("identifier"), name);
    }
  }
  EXPECT_EQ(permissions, 420u);
}

// Small documents for the resolution rules.
constexpr std::string_view kManifests = R"({
  "__app-acl__": {
    "default_permission": {"permissions": ["allow-go"]},
    "permissions": {
      "allow-go": {"commands": {"allow": ["go"], "deny": []}},
      "deny-go": {"commands": {"allow": [], "deny": ["go"]}}
    }
  },
  "core": {"default_permission": {"permissions": ["core:window:default"]}, "permissions": {}},
  "core:window": {
    "default_permission": {"permissions": ["allow-title"]},
    "permissions": {"allow-title": {"commands": {"allow": ["title"]}}, "broken": {"commands": {"allow": "title"}}}
  },
  "deep-link": {"permissions": {"allow-get-current": {"commands": {"allow": ["get_current"]}}}}
})";

TEST(ResolveCommandAccess, NamesCommandsByNamespace) {
  auto table = resolve_command_access(R"({"windows": ["main"], "webviews": ["main"],
      "permissions": ["default", "core:default", "deep-link:allow-get-current"]})",
                                      kManifests);
  ASSERT_TRUE(table.has_value()) << table.error().text();
  std::vector<std::string> names;
  for (const auto& [name, grants] : table->allowed) names.push_back(name);
  EXPECT_THAT(names, ::testing::ElementsAre("go", "plugin:deep-link|get_current", "plugin:window|title"));
  // No remote URLs: the local grant alone.
  ASSERT_EQ(table->allowed.at("go").size(), 1u);
  EXPECT_TRUE(authorize(*table, {"plugin:window|title", "main", "main", "velmor-app://localhost/"}).has_value());
  EXPECT_FALSE(authorize(*table, {"plugin:window|title", "main", "main", "http://127.0.0.1:1/"}).has_value());
}

TEST(ResolveCommandAccess, DenyPermissionsRefuseWhatOthersAllow) {
  auto table = resolve_command_access(R"({"windows": ["*"], "webviews": ["*"], "permissions": ["default", "deny-go"]})",
                                      kManifests);
  ASSERT_TRUE(table.has_value()) << table.error().text();
  EXPECT_EQ(table->denied.size(), 1u);
  auto decision = authorize(*table, {"go", "any", "any", "velmor-app://localhost/"});
  ASSERT_FALSE(decision.has_value());
  EXPECT_EQ(decision.error().text(), "Command go not allowed by ACL");
}

TEST(ResolveCommandAccess, HonoursLocalRemoteAndPlatforms) {
  auto remote_only = resolve_command_access(R"({"windows": ["w"], "webviews": ["w"], "local": false,
      "remote": {"urls": ["http://localhost:*"]}, "permissions": ["default"]})",
                                            kManifests);
  ASSERT_TRUE(remote_only.has_value()) << remote_only.error().text();
  EXPECT_FALSE(authorize(*remote_only, {"go", "w", "w", "velmor-app://localhost/"}).has_value());
  EXPECT_TRUE(authorize(*remote_only, {"go", "w", "w", "http://localhost:5/"}).has_value());

  auto elsewhere = resolve_command_access(R"({"windows": ["w"], "webviews": ["w"], "platforms": ["windows"],
      "permissions": ["default"]})",
                                          kManifests);
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error().text();
  EXPECT_TRUE(elsewhere->allowed.at("go").empty());
  EXPECT_FALSE(authorize(*elsewhere, {"go", "w", "w", "velmor-app://localhost/"}).has_value());
}

TEST(ResolveCommandAccess, ReportsErrors) {
  struct Case {
    std::string capability, error;
  };
  const std::vector<Case> cases = {
      {R"({"permissions": ["nothere:x"]})", "no ACL manifest for plugin nothere (nothere:x)"},
      {R"({"windows": "main", "permissions": []})", "capability windows must be an array of label patterns"},
      {R"({"webviews": [""], "permissions": []})", "label pattern is empty"},
      {R"({"windows": ["tab[0]"], "permissions": []})", "label pattern tab[0] uses unsupported glob syntax"},
      {R"({"local": "yes", "permissions": []})", "capability local must be a boolean"},
      {R"({"remote": {"urls": ["127.0.0.1"]}, "permissions": []})",
       "invalid URL pattern 127.0.0.1: expected scheme://host"},
      {R"({"permissions": ["core:window:broken"]})", "permission core:window:broken: commands.allow is not an array"},
  };
  for (const auto& c : cases) {
    auto table = resolve_command_access(c.capability, kManifests);
    ASSERT_FALSE(table.has_value()) << c.capability;
    EXPECT_EQ(table.error().text(), c.error) << c.capability;
  }
}

}  // namespace
}  // namespace velmor::context
