// The request filter's rules, read with a regular-expression engine of the
// same (ECMAScript-like) kind as the web engine's filter language, against the
// serialised URLs the engine matches them with.
#include <algorithm>
#include <cstdint>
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
}

TEST(RequestFilter, NamesDoNotGrowWithThePorts) {
  // The engine's store refuses a name of 240 characters or more: the
  // longest name there can be stays far below, and each compilation of a
  // run has a name of its own that starts with the run's prefix.
  const std::string longest = relay_filter_id(0xffffffffU, UINT64_MAX);
  EXPECT_EQ(longest, "relay-ports-ffffffff-18446744073709551615");
  EXPECT_LT(longest.size(), 240U);
  EXPECT_NE(relay_filter_id(7, 1), relay_filter_id(7, 2));
  EXPECT_NE(relay_filter_id(7, 1), relay_filter_id(8, 1));
  EXPECT_TRUE(relay_filter_id(7, 12).starts_with(relay_filter_prefix(7)));
  EXPECT_FALSE(relay_filter_id(8, 12).starts_with(relay_filter_prefix(7)));
  EXPECT_FALSE(relay_filter_id(0x17, 1).starts_with(relay_filter_prefix(0x1)));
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
  // The first READY says HTTPS is off: the configured HTTPS port stays guarded.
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
    const auto announced = announced_relay_ports(step.event);
    ASSERT_TRUE(announced);
    EXPECT_EQ(guarded.add(announced->ports, announced->source).changed, step.grew);
    EXPECT_EQ(guarded.list(), step.guarded);
    const std::string rules = relay_port_rules(guarded.list());
    for (const std::uint16_t port : step.guarded) {
      for (const char* host : {"127.0.0.1", "[::1]", "relay-alias.test"}) {
        EXPECT_TRUE(blocked(rules, fmt::format("http://{}:{}/", host, port))) << host << ":" << port;
      }
    }
  }
  EXPECT_FALSE(guarded.add(std::vector<std::uint16_t>{0}, PortSource::status).changed);
  EXPECT_FALSE(announced_relay_ports(E{E::Stopped{}}));
}

TEST(RequestFilter, KeepsAtMost64AnnouncedPortsLettingTheOldestGoFirst) {
  // Configured 3847 and 3848; the relay's READY says 5000 and 5001, one
  // STATUS 6000, then a STATUS for each of 20000, 20001, ...: the 65th
  // announced port (20061) is the first past the bound.
  GuardedPorts guarded({3847, 3848});
  auto has = [&guarded](std::uint16_t port) {
    const auto ports = guarded.list();
    return std::find(ports.begin(), ports.end(), port) != ports.end();
  };
  auto status = [&guarded](std::uint16_t port) {
    return guarded.add(std::vector<std::uint16_t>{port}, PortSource::status);
  };
  EXPECT_TRUE(guarded.add(std::vector<std::uint16_t>{5000, 5001}, PortSource::ready).changed);
  EXPECT_TRUE(status(6000).changed);
  for (std::uint16_t port = 20000; port < 20061; ++port) {
    const auto added = status(port);
    ASSERT_TRUE(added.changed) << port;
    ASSERT_FALSE(added.first_dropped) << port;
  }
  ASSERT_EQ(guarded.list().size(), 2 + GuardedPorts::kAnnouncedLimit);
  const auto version = guarded.snapshot().version;

  // One past the bound: the oldest announced port that is not the latest
  // READY's (5000, 5001) goes, and it is said once.
  auto added = status(20061);
  EXPECT_TRUE(added.changed);
  EXPECT_EQ(added.first_dropped, std::optional<std::uint16_t>(6000));
  EXPECT_FALSE(has(6000));
  EXPECT_TRUE(has(5000) && has(5001) && has(20000) && has(20061));
  EXPECT_EQ(guarded.list().size(), 2 + GuardedPorts::kAnnouncedLimit);
  EXPECT_GT(guarded.snapshot().version, version);

  added = status(20062);
  EXPECT_FALSE(added.first_dropped);
  EXPECT_FALSE(has(20000));
  // Announced again, 20001 is the newest: 20002 goes before it.
  EXPECT_FALSE(status(20001).changed);
  EXPECT_TRUE(status(20063).changed);
  EXPECT_TRUE(has(20001));
  EXPECT_FALSE(has(20002));
  // A configured port announced, or a STATUS without a port, changes nothing.
  EXPECT_FALSE(status(3848).changed);
  EXPECT_FALSE(guarded.add(std::vector<std::uint16_t>{}, PortSource::status).changed);
  // A new READY: 5000 and 5001 are no longer the relay's, and go first.
  EXPECT_TRUE(guarded.add(std::vector<std::uint16_t>{7000, 0}, PortSource::ready).changed);
  EXPECT_FALSE(has(5000));
  EXPECT_TRUE(has(5001));
  for (std::size_t n = 0; n < GuardedPorts::kAnnouncedLimit; ++n) (void)status(static_cast<std::uint16_t>(30000 + n));
  // 64 more: every older port goes but the latest READY's, and the last
  // one over the bound is the oldest of the new ones.
  std::vector<std::uint16_t> expected{3847, 3848, 7000};
  for (std::size_t n = 1; n < GuardedPorts::kAnnouncedLimit; ++n) expected.push_back(static_cast<std::uint16_t>(30000 + n));
  EXPECT_EQ(guarded.list(), expected);
}

TEST(RequestFilter, TheLatestStatusPortStaysHoweverOld) {
  // The relay's only STATUS port came first, then READYs of two new ports
  // each: the 65th announced port lets go of the oldest READY port, not of
  // the STATUS port the relay still listens on.
  GuardedPorts guarded({3847, 3848});
  (void)guarded.add(std::vector<std::uint16_t>{6000}, PortSource::status);
  for (std::size_t n = 0; n < GuardedPorts::kAnnouncedLimit; n += 2) {
    const auto port = static_cast<std::uint16_t>(7000 + n);
    (void)guarded.add(std::vector<std::uint16_t>{port, static_cast<std::uint16_t>(port + 1)}, PortSource::ready);
  }
  const auto ports = guarded.list();
  EXPECT_EQ(ports.size(), 2 + GuardedPorts::kAnnouncedLimit);
  EXPECT_NE(std::find(ports.begin(), ports.end(), 6000), ports.end());
  EXPECT_EQ(std::find(ports.begin(), ports.end(), 7000), ports.end());
  EXPECT_NE(std::find(ports.begin(), ports.end(), 7001), ports.end());
}

}  // namespace
}  // namespace velmor::browser
