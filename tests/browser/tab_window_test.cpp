/*
 * Tests `tab_window_options`, which builds the window settings for one browser tab. The settings
 * include a navigation callback that applies the tab URL policy against a `RelayIdentity` plus an
 * optional shared `GuardedPorts` set that can grow after the window is made. They also include
 * hooks that log refused navigations and popups. It also checks how the tab data directory is
 * named and how a page-title reply is parsed.
 */
#include <gtest/gtest.h>

#include "browser/browser.hpp"
#include "support/log_capture.hpp"

namespace velmor::browser {
namespace {

// One relay port, no known addresses, and the host name desk, so desk and desk.local are refused
// on that port.
RelayIdentity relay_on(std::uint16_t port) {
  return RelayIdentity::from_parts({port}, std::vector<IpAddress>{}, std::string("desk"), std::nullopt);
}

// A top-frame navigation to the given URI, with every other field left at its default.
shell::NavigationRequest request(std::string uri) {
  shell::NavigationRequest r;
  r.uri = std::move(uri);
  r.frame = shell::NavigationFrame::top;
  return r;
}

// The label is browser_tab_ followed by the tab id; the third argument sets visibility. The init
// script must define the evaluation runtime before the content script that may use it.
TEST(TabWindow, OptionsOfATab) {
  auto options = tab_window_options("3", "https://example.com/", false, relay_on(3847));
  EXPECT_EQ(options.label, "browser_tab_3");
  EXPECT_EQ(options.title, "Velmor Browser");
  EXPECT_EQ(options.url, "https://example.com/");
  EXPECT_EQ(options.width, 1280);
  EXPECT_EQ(options.height, 900);
  EXPECT_FALSE(options.visible);
  EXPECT_FALSE(options.page_bridge);
  // The evaluation runtime comes before the content script.
  const auto runtime = options.init_script.find("__velmorEval");
  const auto content = options.init_script.find("__xq_exec");
  ASSERT_NE(runtime, std::string::npos);
  ASSERT_NE(content, std::string::npos);
  EXPECT_LT(runtime, content);
  EXPECT_TRUE(tab_window_options("4", "about:blank", true, relay_on(3847)).visible);
}

// Refuses other names for the relay port, app-internal hosts and non-http schemes. Even for a
// top-frame request, it accepts about:srcdoc, data: and blob:, matching check_frame_navigation.
TEST(TabWindow, NavigationDecisionRefusesTheRelayUnderItsOtherNames) {
  auto options = tab_window_options("1", "https://example.com/", true, relay_on(3847));
  ASSERT_TRUE(options.decide_navigation);
  using V = shell::NavigationVerdict;
  for (const char* uri : {"http://2130706433:3847/", "http://[::ffff:127.0.0.1]:3847/", "http://localhost.:3847/",
                          "http://desk.local:3847/", "http://0x7f.1:3847/", "http://app.localhost/", "file:///etc/passwd",
                          "velmor-app://localhost/index.html"}) {
    EXPECT_EQ(options.decide_navigation(request(uri)), V::refuse) << uri;
  }
  for (const char* uri : {"https://example.com/next", "http://127.0.0.1:8080/", "about:blank", "about:srcdoc",
                          "data:text/html,x", "blob:https://example.com/x"}) {
    EXPECT_EQ(options.decide_navigation(request(uri)), V::allow) << uri;
  }
  velmor::testing::LogCapture logs;
  options.on_navigation_refused(request("http://127.1:3847/"));
  options.on_new_window("https://example.com/popup");
  EXPECT_TRUE(logs.contains("Blocked a built-in browser navigation: http://127.1:3847/")) << logs.all();
  EXPECT_TRUE(logs.contains("Denied a popup from a built-in browser tab: https://example.com/popup")) << logs.all();
}

// The callback reads the shared GuardedPorts at decision time, and its ports add to the
// identity's, so 3848 is refused. After add reports a change, every loopback spelling of 3851 is
// refused while 3852 stays open.
TEST(TabWindow, NavigationDecisionFollowsThePortsAnnouncedAfterTheTabOpened) {
  auto guarded = std::make_shared<GuardedPorts>(std::initializer_list<std::uint16_t>{3847, 3848});
  auto options = tab_window_options("1", "https://example.com/", true, relay_on(3847), nullptr, guarded);
  using V = shell::NavigationVerdict;
  EXPECT_EQ(options.decide_navigation(request("http://127.0.0.1:3848/")), V::refuse);
  EXPECT_EQ(options.decide_navigation(request("http://[::1]:3851/")), V::allow);
  ASSERT_TRUE(guarded->add(std::vector<std::uint16_t>{3851}, PortSource::status).changed);
  for (const char* uri : {"http://[::1]:3851/", "http://localhost:3851/", "http://127.0.0.1:3851/x"}) {
    EXPECT_EQ(options.decide_navigation(request(uri)), V::refuse) << uri;
  }
  EXPECT_EQ(options.decide_navigation(request("http://127.0.0.1:3852/")), V::allow);
}

// One trailing slash is dropped and .browser-tabs is appended, so the root gives /.browser-tabs
// and an empty path gives the bare name.
TEST(TabWindow, DataDirectoryIsASiblingOfTheAppDirectory) {
  EXPECT_EQ(tab_data_directory("/home/u/.local/share/com.velmor.desktop"),
            "/home/u/.local/share/com.velmor.desktop.browser-tabs");
  EXPECT_EQ(tab_data_directory("/home/u/.local/share/app/"), "/home/u/.local/share/app.browser-tabs");
  EXPECT_EQ(tab_data_directory("/"), "/.browser-tabs");
  EXPECT_EQ(tab_data_directory(""), ".browser-tabs");
}

// Only a single JSON string, with surrounding whitespace allowed, yields a title; null, numbers,
// arrays, two strings, bad JSON and empty input all give "".
TEST(TabWindow, TitleReplyIsTheStringOrNothing) {
  EXPECT_EQ(parse_title_reply(R"("Hello \"x\"")"), "Hello \"x\"");
  EXPECT_EQ(parse_title_reply(" \"T\"\n"), "T");
  for (const char* reply : {"null", "42", "", "not json", R"("a" "b")", "[\"x\"]"}) {
    EXPECT_EQ(parse_title_reply(reply), "") << reply;
  }
}

}  // namespace
}  // namespace velmor::browser
