// Hub-install links: the link grammar, the script that reaches the page, and
// the hand-off that keeps a request until the side panel's document is ready.
#include <gtest/gtest.h>

#include "app/hub_install.hpp"

namespace velmor {
namespace {

struct ParseCase {
  std::string url;
  std::optional<PendingHubInstall> expected;
};

std::optional<PendingHubInstall> install(std::string id, std::optional<std::string> name = std::nullopt) {
  return PendingHubInstall{std::move(id), std::move(name)};
}

TEST(ParseHubInstallUrl, FollowsTheLinkGrammar) {
  const std::vector<ParseCase> cases = {
      {"velmor://hub/install/abc", install("abc")},
      {"velmor://HUB/install/abc", install("abc")},
      {"velmor://hUb/install/abc", install("abc")},
      {"velmor://hub/Install/abc", std::nullopt},
      {"velmor://hub/install", std::nullopt},
      {"velmor://hub/install/", std::nullopt},
      {"velmor://hub//install/abc", std::nullopt},
      {"velmor://hubs/install/abc", std::nullopt},
      {"velmor://", std::nullopt},
      {"Velmor://hub/install/abc", std::nullopt},
      {"https://hub/install/abc", std::nullopt},
      {"velmor://hub/install/abc/def?name=x", install("abc", "x")},
      // The id is never decoded.
      {"velmor://hub/install/a%20b", install("a%20b")},
      {"velmor://hub/install/a+b", install("a+b")},
      // The query starts at the first "?", also inside what looks like the path.
      {"velmor://hub/install?/abc", std::nullopt},
      {"velmor://hub/install/abc?name=A+B%21", install("abc", "A B!")},
      {"velmor://hub/install/abc?name=100%", install("abc", "100%")},
      {"velmor://hub/install/abc?name=%zz", install("abc", "%zz")},
      {"velmor://hub/install/abc?name=%4", install("abc", "%4")},
      {"velmor://hub/install/abc?name=%C3", install("abc", "%C3")},
      {"velmor://hub/install/abc?name=%C3%A9t%C3%A9", install("abc", "\xC3\xA9t\xC3\xA9")},
      {"velmor://hub/install/abc?name=%e2%82%ac", install("abc", "\xE2\x82\xAC")},
      {"velmor://hub/install/abc?name=", install("abc", "")},
      {"velmor://hub/install/abc?", install("abc")},
      {"velmor://hub/install/abc?other=1", install("abc")},
      {"velmor://hub/install/abc?name=a&name=b", install("abc", "a")},
      {"velmor://hub/install/abc?x=1&name", install("abc")},
      {"velmor://hub/install/abc?Name=a", install("abc")},
      {"velmor://hub/install/abc?name=a=b", install("abc", "a=b")},
      {"velmor://hub/install/abc?x=1&name=two?marks", install("abc", "two?marks")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parse_hub_install_url(c.url), c.expected);
  }
}

TEST(HubInstallScript, EncodesIdAndNameAsStringLiterals) {
  EXPECT_EQ(build_hub_install_script(*install("abc", "x")),
            "if (typeof window.__velmorHubInstallFromNative === 'function') { "
            "window.__velmorHubInstallFromNative(\"abc\", \"x\"); } else { window.__velmorPendingHubInstall = { "
            "packageId: \"abc\", packageName: \"x\" }; }");
  // No name is null; an empty one is an empty string.
  EXPECT_NE(build_hub_install_script(*install("abc")).find("(\"abc\", null)"), std::string::npos);
  EXPECT_NE(build_hub_install_script(*install("abc", "")).find("packageName: \"\" }"), std::string::npos);
  // Text from the link cannot leave its string literal.
  const std::string hostile = build_hub_install_script(*install("a\"); alert(1); (\"", "x\\\"\n</script>"));
  EXPECT_NE(hostile.find(R"(("a\"); alert(1); (\"", "x\\\"\n</script>"))"), std::string::npos) << hostile;
}

TEST(HubInstallHandoff, WaitsForTheDocumentAndKeepsOnlyTheNewest) {
  HubInstallHandoff handoff;
  EXPECT_FALSE(handoff.document_ready());

  // Two links before the first finished load: only the second is delivered.
  EXPECT_EQ(handoff.arrive(*install("first")), std::nullopt);
  EXPECT_EQ(handoff.arrive(*install("second")), std::nullopt);
  EXPECT_EQ(handoff.pending(), install("second"));
  const auto due = handoff.document_finished();
  EXPECT_EQ(due, install("second"));
  handoff.delivered(*due, true);
  EXPECT_EQ(handoff.pending(), std::nullopt);

  // While ready, a link is delivered at once and nothing stays.
  const auto now = handoff.arrive(*install("third", "Third"));
  EXPECT_EQ(now, install("third", "Third"));
  handoff.delivered(*now, true);
  EXPECT_EQ(handoff.pending(), std::nullopt);

  // A finished load with nothing waiting delivers nothing.
  EXPECT_EQ(handoff.document_finished(), std::nullopt);
}

TEST(HubInstallHandoff, FailedDeliveryWaitsForTheNextFinishedLoad) {
  HubInstallHandoff handoff;
  handoff.document_finished();
  const auto now = handoff.arrive(*install("pkg"));
  ASSERT_TRUE(now);
  handoff.delivered(*now, false);
  EXPECT_EQ(handoff.pending(), install("pkg"));

  // A new load starts: links wait again, even the kept one.
  handoff.document_started();
  EXPECT_FALSE(handoff.document_ready());
  EXPECT_EQ(handoff.arrive(*install("pkg")), std::nullopt);
  EXPECT_EQ(handoff.document_finished(), install("pkg"));
  EXPECT_TRUE(handoff.document_ready());
}

TEST(HubInstallHandoff, ANewerLinkOutlivesTheDeliveryOfTheOlderOne) {
  HubInstallHandoff handoff;
  handoff.document_finished();
  const auto older = handoff.arrive(*install("older"));
  ASSERT_TRUE(older);
  // A newer link came in while the older one was being handed over.
  handoff.arrive(*install("newer"));
  handoff.delivered(*older, true);
  EXPECT_EQ(handoff.pending(), install("newer"));
}

}  // namespace
}  // namespace velmor
