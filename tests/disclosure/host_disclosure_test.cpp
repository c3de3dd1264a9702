#include "disclosure/host_disclosure.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/documents.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace velmor::disclosure {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::Pair;
using velmor::testing::LogCapture;

HostDisclosure compiled(const Result<std::string>& webview = std::string("2.44.3")) {
  auto disclosure = host_disclosure(webview, testing::capability_document(), testing::manifest_document());
  EXPECT_TRUE(disclosure.has_value()) << disclosure.error().text();
  return disclosure.value_or(HostDisclosure{});
}

TEST(HostDisclosure, Discloses177SortedIds) {
  HostDisclosure d = compiled();
  EXPECT_EQ(d.platform, "linux");
  EXPECT_EQ(d.native.size(), 177u);
  EXPECT_TRUE(std::ranges::is_sorted(d.native));
  EXPECT_EQ(std::ranges::adjacent_find(d.native), d.native.end());

  auto count = [&](std::string_view prefix) {
    return std::ranges::count_if(d.native, [&](const std::string& id) { return id.starts_with(prefix); });
  };
  EXPECT_EQ(count("linux:command."), 15);
  EXPECT_EQ(count("linux:event."), 24);
  EXPECT_EQ(count("linux:plugin."), 126);
  EXPECT_EQ(count("linux:callback."), 5);
  EXPECT_EQ(count("linux:global."), 7);

  const std::string shell_global = "linux:global." + std::string(kShellPageApiGlobal);
  EXPECT_THAT(d.native, IsSupersetOf<std::vector<std::string>>(
                            {"linux:command.SYSTEM_WAKE", "linux:command.get_app_build", "linux:event.WINDOW_CONTROL",
                             "linux:event.WINDOW_CONTROL.dock_left", "linux:plugin.shell.allow-spawn",
                             "linux:plugin.core.default", "linux:plugin.core.app.default",
                             "linux:plugin.core.window.allow-is-visible",
                             "linux:callback.__VelmorRelayAuthModule.setRelaySessionSecret",
                             "linux:global.__VelmorSetRelaySessionSecret", "linux:global.open", shell_global}));
  // The app's own permissions are disclosed as commands, not as plugin ids.
  EXPECT_THAT(d.native, Not(Contains("linux:plugin.allow-pick-files")));
  EXPECT_THAT(d.native, Not(Contains("linux:plugin.default")));
  EXPECT_THAT(d.native, Not(Contains("linux:command.BROWSER_REGISTER")));
  // Upper-case sorts before lower-case.
  auto wake = std::ranges::find(d.native, "linux:command.SYSTEM_WAKE");
  auto build = std::ranges::find(d.native, "linux:command.get_app_build");
  EXPECT_LT(wake, build);
  EXPECT_THAT(d.runtime, ElementsAre(Pair("webview", "2.44.3")));
}

TEST(HostDisclosure, OtherPlatformsAlsoRegisterTheirBrowser) {
  auto linux_tables = disclosure_tables("linux", testing::capability_document(), testing::manifest_document());
  auto mac_tables = disclosure_tables("macos", testing::capability_document(), testing::manifest_document());
  ASSERT_TRUE(linux_tables && mac_tables);
  EXPECT_EQ(linux_tables->commands.size(), 10u);
  EXPECT_EQ(mac_tables->commands.size(), 11u);
  EXPECT_EQ(mac_tables->commands.back(), "BROWSER_REGISTER");
  auto ids = native_ids("macos", *mac_tables);
  EXPECT_EQ(ids.size(), 178u);
  EXPECT_THAT(ids, Contains("macos:command.BROWSER_REGISTER"));
}

TEST(HostDisclosure, UnresolvableDocumentsAreABuildDefect) {
  auto d = host_disclosure(std::string("2.44.3"), R"({"permissions": ["nothere:x"]})", "{}");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text(),
            "the compiled capability and ACL manifests resolve: no ACL manifest for plugin nothere (nothere:x)");
}

TEST(RuntimeFacts, KeepsOnlyStrictVersions) {
  struct Case {
    std::optional<std::string> webview, os;
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"2.44.3", std::nullopt, {{"webview", "2.44.3"}}},
      {"2.44", "6.1.0", {{"os", "6.1.0"}, {"webview", "2.44"}}},
      {std::nullopt, "6", {{"os", "6"}}},
      {"123456789.0.007", std::nullopt, {{"webview", "123456789.0.007"}}},
      {"1234567890.1.0", std::nullopt, {}},
      {"2.x.0", std::nullopt, {}},
      {"", "", {}},
      {"1..2", ".1", {}},
      {"1.", "v1", {}},
      {"2.44.3 ", "-1", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_facts(c.webview, c.os), c.expected) << c.webview.value_or("-") << " / " << c.os.value_or("-");
  }
}

TEST(RuntimeFacts, UnreadableWebviewVersionIsLoggedAndLeftOut) {
  LogCapture logs;
  HostDisclosure d = compiled(fail("engine not loaded"));
  EXPECT_TRUE(d.runtime.empty());
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines.front(), HasSubstr("WARN velmor_lib::disclosure: admission: webview version unreadable "
                                       "(engine not loaded); not disclosed"));
  EXPECT_THAT(d.env_vars()[2], Pair("VELMOR_HOST_VERSIONS", "{}"));
}

TEST(HostDisclosure, EnvironmentVariables) {
  HostDisclosure d{"linux", {"linux:command.STOP", "linux:global.open"}, {{"webview", "2.44.3"}}};
  EXPECT_THAT(d.env_vars(),
              ElementsAre(Pair("VELMOR_HOST_PLATFORM", "linux"),
                          Pair("VELMOR_HOST_CAPABILITIES", R"(["linux:command.STOP","linux:global.open"])"),
                          Pair("VELMOR_HOST_VERSIONS", R"({"webview":"2.44.3"})")));
  HostDisclosure empty{"linux", {}, {}};
  EXPECT_THAT(empty.env_vars(),
              ElementsAre(Pair("VELMOR_HOST_PLATFORM", "linux"), Pair("VELMOR_HOST_CAPABILITIES", "[]"),
                          Pair("VELMOR_HOST_VERSIONS", "{}")));
}

TEST(HostDisclosure, PageScriptText) {
  HostDisclosure d{"linux", {"linux:a", "linux:b"}, {{"webview", "2.44.3"}}};
  EXPECT_EQ(
      d.page_script(),
      R"((function(){var d={"native":["linux:a","linux:b"],"platform":"linux","runtime":{"webview":"2.44.3"}};)"
      R"(Object.freeze(d.native);Object.freeze(d.runtime);try{Object.defineProperty(window,'__VelmorNativeCapabilities',)"
      R"({value:Object.freeze(d),writable:false,configurable:false,enumerable:false});}catch(e){}})();)");
}

TEST(HostDisclosure, PageScriptEscapesLineAndParagraphSeparators) {
  HostDisclosure d{"linux", {"linux:a\u2028b"}, {{"os\u2029", "1"}}};
  std::string script = d.page_script();
  EXPECT_THAT(script, HasSubstr(R"("linux:a\u2028b")"));
  EXPECT_THAT(script, HasSubstr(R"("os\u2029":"1")"));
  EXPECT_THAT(script, Not(HasSubstr("\u2028")));
  EXPECT_THAT(script, Not(HasSubstr("\u2029")));
}

// Runs a script under Node with `window` standing for the global object.
std::string run_in_node(const std::string& body) {
  testing::TempDir dir;
  auto file = dir.write("page.js", "var window = globalThis;\n" + body);
  std::string command = testing::node_binary() + " " + file.string() + " 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
    ::pclose(pipe);
  }
  return output;
}

TEST(HostDisclosure, PageGlobalIsFrozenHiddenAndFixed) {
  HostDisclosure d{"linux", {"linux:a"}, {}};
  std::string out = run_in_node(d.page_script() + R"(
var g = window.__VelmorNativeCapabilities;
window.__VelmorNativeCapabilities = 1;
try { g.native.push("linux:x"); } catch (e) {}
g.runtime.extra = "1";
g.platform = "other";
console.log(JSON.stringify({
  same: window.__VelmorNativeCapabilities === g,
  data: g,
  enumerable: Object.keys(window).includes("__VelmorNativeCapabilities"),
  configurable: Object.getOwnPropertyDescriptor(window, "__VelmorNativeCapabilities").configurable,
}));
)");
  EXPECT_EQ(
      out,
      R"({"same":true,"data":{"native":["linux:a"],"platform":"linux","runtime":{}},"enumerable":false,"configurable":false})"
      "\n");
}

TEST(HostDisclosure, PageScriptSwallowsAnEarlierDefinition) {
  HostDisclosure d{"linux", {"linux:a"}, {}};
  std::string out =
      run_in_node("Object.defineProperty(window, '__VelmorNativeCapabilities', {value: 5, configurable: false});\n" +
                  d.page_script() + "\nconsole.log(window.__VelmorNativeCapabilities);\n");
  EXPECT_EQ(out, "5\n");
}

TEST(CurrentSlot, FirstValueStaysAndASecondIsRefusedWithAWarning) {
  LogCapture logs;
  EXPECT_FALSE(CURRENT.get().has_value());
  HostDisclosure first{"linux", {"linux:a"}, {}};
  set_current(first);
  EXPECT_TRUE(logs.lines().empty());
  set_current(HostDisclosure{"macos", {}, {}});
  EXPECT_EQ(CURRENT.get(), first);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines.front(),
              HasSubstr("WARN velmor_lib::disclosure: admission: host disclosure was already set; keeping the first"));
}

}  // namespace
}  // namespace velmor::disclosure
