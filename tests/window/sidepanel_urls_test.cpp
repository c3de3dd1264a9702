/*
 * Checks the URL rules of the sidepanel window: building the relay page address, recognising the
 * start page, the schemes that may open externally, matching the sidepanel document or the relay's
 * origin at a given port, and the navigation and new-window decisions with the log line each
 * writes. Each predicate runs over a table of URLs and expected answers, and a failure names its
 * URL.
 */
#include "window/sidepanel_urls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.hpp"

namespace velmor::window {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using velmor::testing::LogCapture;

struct UrlCase {
  std::string url;
  bool expected;
};

// Runs the predicate over every row and reports the URL with any mismatch; the plain check
// functions convert to the std::function directly.
void expect_all(const std::vector<UrlCase>& cases, const std::function<bool(std::string_view)>& check) {
  for (const auto& c : cases) EXPECT_EQ(check(c.url), c.expected) << c.url;
}

// The port is written as given into the loopback address; 0 is not refused.
TEST(SidepanelUrls, RelayPageUrl) {
  EXPECT_EQ(relay_page_url(3847), "http://127.0.0.1:3847/sidepanel.html");
  EXPECT_EQ(relay_page_url(0), "http://127.0.0.1:0/sidepanel.html");
}

// The start page matches case-insensitively in scheme and host, ignores query and fragment, and
// takes only the path "/" or "/index.html"; a port, a non-empty user or password, or another host,
// path or scheme fails.
TEST(SidepanelUrls, StartingPage) {
  expect_all(
      {
          {std::string(kStartPageUrl), true},
          {"velmor-app://localhost/", true},
          {"velmor-app://LocalHost/index.html?x=1#top", true},
          {"VELMOR-APP://localhost/index.html", true},
          {"velmor-app://@localhost/", true},  // an empty user name is no user name
          {"velmor-app://localhost", false},   // no path is not "/" for this scheme
          {"velmor-app://localhost:1/index.html", false},
          {"velmor-app://user@localhost/index.html", false},
          {"velmor-app://:secret@localhost/index.html", false},
          {"velmor-app://localhost/other.html", false},
          {"velmor-app://localhost/index.html/", false},
          {"velmor-app://127.0.0.1/index.html", false},
          {"http://localhost/index.html", false},
          {"index.html", false},
          {"", false},
      },
      is_starting_page_url);
}

// Only http, https and mailto pass, in any letter case; a bare scheme name with no colon is not a
// URL at all.
TEST(SidepanelUrls, AllowedExternalSchemes) {
  expect_all(
      {
          {"http://example.com/", true},
          {"https://example.com/a?b#c", true},
          {"HTTPS://EXAMPLE.COM/", true},
          {"mailto:someone@example.com", true},
          {"ftp://example.com/", false},
          {"file:///etc/passwd", false},
          {"javascript:alert(1)", false},
          {"data:text/html,hi", false},
          {"about:blank", false},
          {"https", false},
      },
      is_allowed_external_url);
}

TEST(SidepanelUrls, SidepanelDocument) {
  const auto at_3847 = [](std::string_view url) { return is_sidepanel_document_url(url, 3847); };
  expect_all(
      {
          {"http://127.0.0.1:3847/sidepanel.html", true},
          {"http://127.0.0.1:3847/sidepanel.html?hub=1#install", true},
          {"http://127.0.0.1:03847/sidepanel.html", true},
          {"http://@127.0.0.1:3847/sidepanel.html", true},
          {"http://:@127.0.0.1:3847/sidepanel.html", true},
          {"http://127.0.0.1:3847/x/../sidepanel.html", true},
          {"http://user@127.0.0.1:3847/sidepanel.html", false},
          {"http://:pw@127.0.0.1:3847/sidepanel.html", false},
          {"http://127.0.0.1:3848/sidepanel.html", false},
          {"http://127.0.0.1/sidepanel.html", false},
          {"http://127.0.0.1:3847/other.html", false},
          {"http://127.0.0.1:3847/sidepanel.html/", false},
          {"http://127.0.0.1:3847/", false},
          {"http://localhost:3847/sidepanel.html", false},
          {"https://127.0.0.1:3847/sidepanel.html", false},
          {std::string("http://127.0.0.1:3847/sidepanel.html\0tail", 41), false},
          {"not a url", false},
      },
      at_3847);
  // Port 80 is the default: with or without it in the text, the origin is the same.
  EXPECT_TRUE(is_sidepanel_document_url("http://127.0.0.1/sidepanel.html", 80));
  EXPECT_TRUE(is_sidepanel_document_url("http://127.0.0.1:80/sidepanel.html", 80));
}

TEST(SidepanelUrls, RelayOrigin) {
  const auto at_3847 = [](std::string_view url) { return is_relay_origin_url(url, 3847); };
  expect_all(
      {
          {"http://127.0.0.1:3847/sidepanel.html", true},
          {"http://LOCALHOST:3847/anything?x", true},
          {"http://127.0.0.1:3848/", false},
          {"https://127.0.0.1:3847/", false},
          {"http://[::1]:3847/", false},
          {"http://127.0.0.1.evil.example:3847/", false},
          {"velmor-app://localhost/index.html", false},
      },
      at_3847);
}

struct NavigationCase {
  std::string url;
  NavigationDecision expected;
};

TEST(SidepanelUrls, NavigationDecisionsAndTheirLogLines) {
  const std::vector<NavigationCase> cases = {
      {"http://127.0.0.1:3847/sidepanel.html", NavigationDecision::allow},
      {"http://127.0.0.1:3847/settings?x#y", NavigationDecision::allow},
      {"http://127.0.0.1:9999/other", NavigationDecision::allow},
      {"http://localhost:1/", NavigationDecision::allow},
      {"http://LocalHost:5173/", NavigationDecision::allow},
      {"https://127.0.0.1:3848/", NavigationDecision::allow},
      {"velmor-app://localhost/index.html", NavigationDecision::allow},
      {"https://example.com/", NavigationDecision::open_externally},
      {"http://example.com/path", NavigationDecision::open_externally},
      {"mailto:help@example.com", NavigationDecision::open_externally},
      {"http://[::1]:3847/sidepanel.html", NavigationDecision::open_externally},
      {"http://127.0.0.2:3847/", NavigationDecision::open_externally},
      {"http://localhost.:3847/", NavigationDecision::open_externally},
      {"file:///etc/passwd", NavigationDecision::block},
      {"file://localhost/etc/passwd", NavigationDecision::block},
      {"ws://127.0.0.1:3847/", NavigationDecision::block},
      {"data:text/html,<b>hi</b>", NavigationDecision::block},
      {"blob:http://127.0.0.1:3847/0a1b", NavigationDecision::block},
      {"javascript:alert(1)", NavigationDecision::block},
      {"about:blank", NavigationDecision::block},
      {"velmor-app://localhost/other.html", NavigationDecision::block},
      {"", NavigationDecision::block},
  };
  // A fresh capture each round, so the lines checked after decide_navigation belong to that URL
  // alone.
  for (const auto& c : cases) {
    LogCapture logs;
    // The classification alone is asked about frame loads too: it logs nothing.
    EXPECT_EQ(classify_navigation(c.url), c.expected) << c.url;
    EXPECT_THAT(logs.lines(), IsEmpty()) << c.url;
    EXPECT_EQ(decide_navigation(c.url), c.expected) << c.url;
    // decide_navigation logs by outcome: nothing for allow, one INFO naming the URL for external
    // opens, one WARN for blocks.
    switch (c.expected) {
      case NavigationDecision::allow: EXPECT_THAT(logs.lines(), IsEmpty()) << c.url; break;
      case NavigationDecision::open_externally:
        EXPECT_THAT(logs.lines(),
                    ElementsAre(HasSubstr(" INFO velmor_lib::window: Intercepted external navigation, opening in "
                                          "system browser: " +
                                          c.url + "\n")));
        break;
      case NavigationDecision::block:
        EXPECT_THAT(logs.lines(),
                    ElementsAre(HasSubstr(" WARN velmor_lib::window: Blocked navigation with disallowed scheme or "
                                          "host: " +
                                          c.url + "\n")));
        break;
    }
  }
}

// Here http, https and mailto URLs, the relay page included, go to the system browser, and the
// other schemes shown, the start page too, are blocked; each decision logs exactly one line naming
// the URL.
TEST(SidepanelUrls, NewWindowsGoToTheSystemBrowserOrNowhere) {
  const std::vector<std::pair<std::string, NewWindowDecision>> cases = {
      {"https://example.com/", NewWindowDecision::open_externally},
      {"mailto:a@example.com", NewWindowDecision::open_externally},
      // Even the relay's own pages never open a second panel window.
      {"http://127.0.0.1:3847/sidepanel.html", NewWindowDecision::open_externally},
      {"javascript:alert(1)", NewWindowDecision::block},
      {"about:blank", NewWindowDecision::block},
      {"velmor-app://localhost/index.html", NewWindowDecision::block},
  };
  for (const auto& [url, expected] : cases) {
    LogCapture logs;
    EXPECT_EQ(decide_new_window(url), expected) << url;
    // Picks the INFO or WARN text that must precede the URL for this case's decision.
    const std::string line = expected == NewWindowDecision::open_externally
                                 ? " INFO velmor_lib::window: Opening requested new window in system browser: "
                                 : " WARN velmor_lib::window: Blocked new window request with disallowed scheme: ";
    EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr(line + url + "\n")));
  }
}

}  // namespace
}  // namespace velmor::window
