#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/label_glob.hpp"
#include "context/url_pattern.hpp"

namespace velmor::context {
namespace {

TEST(LabelGlob, Matches) {
  struct Case {
    std::string pattern, label;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"sidepanel", "sidepanel", true},
      {"sidepanel", "sidepanel2", false},
      {"sidepanel", "Sidepanel", false},
      {"sidepanel", "", false},
      {"browser_tab_*", "browser_tab_1", true},
      {"browser_tab_*", "browser_tab_", true},
      {"browser_tab_*", "browser_tab", false},
      {"*", "", true},
      {"*_tab_?", "browser_tab_7", true},
      {"*_tab_?", "browser_tab_17", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
  };
  for (const auto& c : cases) {
    auto glob = LabelGlob::parse(c.pattern);
    ASSERT_TRUE(glob.has_value()) << c.pattern;
    EXPECT_EQ(glob->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
  }
}

TEST(PageUrl, ParsesWhatDecidesACall) {
  auto page = PageUrl::parse("HTTP://user:pw@LocalHost:80/a/b?q=1#f");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->scheme, "http");
  EXPECT_EQ(page->host, "localhost");
  EXPECT_FALSE(page->port.has_value());  // the default port
  EXPECT_EQ(page->path, "/a/b");

  auto relay = PageUrl::parse("http://127.0.0.1:3847");
  ASSERT_TRUE(relay.has_value());
  EXPECT_EQ(relay->port, 3847);
  EXPECT_EQ(relay->path, "/");

  // The authority ends at a backslash, as the engine reads http URLs.
  auto backslash = PageUrl::parse("http://example.com\\@127.0.0.1:3847/");
  ASSERT_TRUE(backslash.has_value());
  EXPECT_EQ(backslash->host, "example.com");

  for (std::string bad :
       {"", "about:blank", "data:text/html,x", "http:/127.0.0.1/", "http://:80/", "http://a b/",
        "http://127.0.0.1:80:90/", "http://127.0.0.1:65536/", "http://127.0.0.1:x/", "1http://a/", "http://[::1/"}) {
    EXPECT_FALSE(PageUrl::parse(bad).has_value()) << bad;
  }
}

TEST(UrlPattern, Matches) {
  struct Case {
    std::string pattern, url;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:*", "http://127.0.0.1:3847/sidepanel.html", true},
      {"http://127.0.0.1:*", "http://127.0.0.1/", true},
      {"http://127.0.0.1:*", "https://127.0.0.1:3848/", false},
      {"http://127.0.0.1:*", "http://127.0.0.2:3847/", false},
      {"http://127.0.0.1:*", "http://[::1]:3847/", false},
      {"http://localhost:3847", "http://localhost:3847/x", true},
      {"http://localhost:3847", "http://localhost:3848/x", false},
      {"http://localhost:80", "http://localhost/", true},
      {"http://localhost", "http://localhost:80/", true},
      {"http://localhost", "http://localhost:8080/", false},
      {"http://*.example.com/api/*", "http://a.example.com/api/v1", true},
      {"http://*.example.com/api/*", "http://a.example.com/other", false},
  };
  for (const auto& c : cases) {
    auto pattern = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern << ": " << pattern.error().text();
    auto url = PageUrl::parse(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(pattern->matches(*url), c.matches) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPattern, RefusesMalformedPatterns) {
  for (std::string bad : {"127.0.0.1:*", "http://", "http://:*", "http://host:port", "http://a@b:*", "http://a?b",
                          "http://a b", "1x://a"}) {
    EXPECT_FALSE(UrlPattern::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace velmor::context
