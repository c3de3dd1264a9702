// The request filter's rules, read with a regular-expression engine of the
// same (ECMAScript-like) kind as the web engine's filter language, against the
// serialised URLs the engine matches them with.
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/browser.hpp"
#include "browser/request_filter.hpp"
#include "browser/web_url.hpp"

namespace velmor::browser {
namespace {

// Whether a rule of `rules` blocks the engine's serialisation of `url`.
bool blocked(const std::string& rules, const std::string& url) {
  auto parsed = parse_web_url(url);
  EXPECT_TRUE(parsed) << url;
  const std::string serialized = parsed ? parsed->serialize() : url;
  for (const auto& rule : nlohmann::json::parse(rules)) {
    EXPECT_EQ(rule["action"]["type"], "block");
    EXPECT_FALSE(rule["trigger"].contains("resource-type")) << "every resource type is blocked";
    const std::regex pattern(rule["trigger"]["url-filter"].get<std::string>(),
                             std::regex::ECMAScript | std::regex::icase);
    if (std::regex_search(serialized, pattern)) return true;
  }
  return false;
}

TEST(RequestFilter, BlocksTheRelayPortsOnEveryHostAndNothingElse) {
  const std::string rules = relay_port_rules({3847, 3848});
  struct Case {
    const char* url;
    bool blocked;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3847/api/status", true},
      {"http://0x7f000001:3847/", true},
      {"https://[::1]:3848/x", true},
      {"ws://localhost:3847/socket", true},
      {"wss://relay-alias.test:3848/", true},
      {"http://a-public-name.example:3847/?q=1", true},
      {"http://user:pw@127.1:3847/", true},
      {"http://127.0.0.1:3847?x", true},
      {"http://127.0.0.1:38470/", false},
      {"http://127.0.0.1:384/", false},
      {"http://a:3847@example.com/", false},
      {"http://example.com/:3847/", false},
      {"http://example.com/?next=http://127.0.0.1:3847/", false},
      {"http://127.0.0.1:8080/", false},
      {"http://localhost/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(blocked(rules, c.url), c.blocked) << c.url;
}

TEST(RequestFilter, DefaultPortsAndRepeatsGetNoRule) {
  // A rule for 80 or 443 could only match every URL of the scheme: none is made.
  EXPECT_EQ(relay_port_rules({80, 443}), "[]");
  EXPECT_EQ(nlohmann::json::parse(relay_port_rules({3847, 3847, 443})).size(), 1U);
  EXPECT_NE(relay_filter_id({3847, 3848}), relay_filter_id({3847}));
}

TEST(RequestFilter, GuardsEveryPortAnnouncedSinceStart) {
  // The relay's announcements in turn, and the ports guarded after each: the
  // configured two from the start, an announced one from then on, also once
  // a later STATUS names no HTTPS port.
  using E = ipc::IpcEvent;
  auto status = [](std::optional<std::uint16_t> https) {
    E::Status s;
    s.https_port = https;
    return E{s};
  };
  struct Step {
    E event;
    bool grew;
    std::vector<std::uint16_t> guarded;
  };
  const Step steps[] = {
      {E{E::Ready{.port = 3847, .https_port = 0}}, false, {3847, 3848}},
      {status(std::nullopt), false, {3847, 3848}},
      {status(3851), true, {3847, 3848, 3851}},
      {status(std::nullopt), false, {3847, 3848, 3851}},
      {status(3848), false, {3847, 3848, 3851}},
      {E{E::Ready{.port = 5000, .https_port = 5001}}, true, {3847, 3848, 3851, 5000, 5001}},
      {status(std::nullopt), false, {3847, 3848, 3851, 5000, 5001}},
  };
  GuardedPorts guarded({3847, 3848});
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::PrintToString(step.guarded));
    EXPECT_EQ(guarded.add(announced_relay_ports(step.event)), step.grew);
    EXPECT_EQ(guarded.list(), step.guarded);
    const std::string rules = relay_port_rules(guarded.list());
    for (const std::uint16_t port : step.guarded) {
      for (const char* host : {"127.0.0.1", "[::1]", "relay-alias.test"}) {
        EXPECT_TRUE(blocked(rules, fmt::format("http://{}:{}/", host, port))) << host << ":" << port;
      }
    }
  }
  EXPECT_FALSE(guarded.add(std::vector<std::uint16_t>{0}));
}

}  // namespace
}  // namespace velmor::browser
