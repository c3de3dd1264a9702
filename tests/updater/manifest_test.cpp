/*
 * Tests the updater's manifest and settings helpers through their public functions: filling the
 * endpoint template, reading one platform's offer from a manifest body, refusing bodies with a
 * missing or mistyped field, screening fetch URLs by scheme and host, and choosing between
 * compiled values and environment overrides. Each test builds its own inputs and uses no network.
 * Errors are matched on the start of their text, so these messages are part of what the tests pin
 * down.
 */
#include "updater/manifest.hpp"

#include <gtest/gtest.h>

#include <map>

#include "updater/settings.hpp"

namespace velmor::updater {
namespace {

TEST(UpdateManifest, EndpointPlaceholders) {
  // The expected text spells out linux, so this case passes only where current_target() returns
  // that name, while the arch part follows current_arch() on the machine running the test.
  EXPECT_EQ(fill_endpoint("https://u.test/updates/velmor-desktop/{{target}}-{{arch}}.json", current_target(),
                          current_arch()),
            "https://u.test/updates/velmor-desktop/linux-" + std::string(current_arch()) + ".json");
  // A placeholder that appears twice is replaced at both places, not only the first.
  EXPECT_EQ(fill_endpoint("https://u.test/{{arch}}/{{arch}}", "linux", "x86_64"), "https://u.test/x86_64/x86_64");
}

// Of several platform entries, only the one whose key equals the target string is read; its url
// and signature come back beside the top-level fields.
TEST(UpdateManifest, ReadsTheOfferForThisPlatform) {
  auto update = parse_manifest(R"({"version": "1.0.0", "notes": "Notes", "pub_date": "2026-12-14T12:00:00Z",
      "platforms": {"linux-aarch64": {"url": "https://u.test/a", "signature": "A"},
                    "linux-x86_64": {"url": "https://u.test/x", "signature": "X"}}})",
                               "linux-x86_64");
  ASSERT_TRUE(update) << update.error().text();
  EXPECT_EQ(update->version, "1.0.0");
  EXPECT_EQ(update->notes, "Notes");
  EXPECT_EQ(update->pub_date, "2026-12-14T12:00:00Z");
  EXPECT_EQ(update->url, "https://u.test/x");
  EXPECT_EQ(update->signature, "X");

  // A version and the target's entry are enough; notes is optional and comes back as nullopt when
  // absent.
  auto bare = parse_manifest(R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "u", "signature": "s"}}})",
                             "linux-x86_64");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->notes, std::nullopt);
}

// The cases follow the order of the checks: valid JSON, an object, a version that is present and a
// string, notes a string if present, platforms present, an entry for the target, then its url and
// signature. Matching only the start of the message leaves room for detail after it. The last case
// has every field and still fails, since an empty signature is refused with its own message.
TEST(UpdateManifest, RefusesIncompleteManifests) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "the update manifest is not valid JSON"},
      {"[]", "the update manifest is not a JSON object"},
      {R"({"platforms": {}})", "the update manifest has no version"},
      {R"({"version": 1, "platforms": {}})", "the update manifest's version is not a string"},
      {R"({"version": "1.0.0", "notes": 5, "platforms": {}})", "the update manifest's notes is not a string"},
      {R"({"version": "1.0.0"})", "the update manifest has no platforms"},
      {R"({"version": "1.0.0", "platforms": {"linux-aarch64": {}}})",
       "the update manifest offers no package for linux-x86_64"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"signature": "s"}}})",
       "the update manifest has no platforms.linux-x86_64.url"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "u"}}})",
       "the update manifest has no platforms.linux-x86_64.signature"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "u", "signature": ""}}})",
       "the update has no signature"},
  };
  for (const auto& c : cases) {
    auto update = parse_manifest(c.body, "linux-x86_64");
    ASSERT_FALSE(update) << c.body;
    EXPECT_TRUE(update.error().text().starts_with(c.error)) << c.body << " -> " << update.error().text();
  }
  // A body one byte over kMaxManifestBytes is refused; only the failure is checked, not its
  // message.
  EXPECT_FALSE(parse_manifest(std::string(kMaxManifestBytes + 1, ' '), "linux-x86_64"));
}

TEST(UpdateManifest, FetchesOnlyOverHttpsOrFromALoopbackTestServer) {
  struct Case {
    const char* url;
    bool loopback_allowed;
    bool ok;
  } cases[] = {
      {"https://updates.velmor.dev/x.json", false, true},
      {"https://127.0.0.1:8443/x.json", false, true},
      {"http://updates.velmor.dev/x.json", false, false},
      {"http://updates.velmor.dev/x.json", true, false},  // only loopback may be plain HTTP
      {"http://127.0.0.1:8080/x.json", false, false},     // and only when a setting asked for it
      {"http://127.0.0.1:8080/x.json", true, true},
      {"http://localhost:8080/x.json", true, true},
      {"http://[::1]:8080/x.json", true, true},
      {"http://127.0.0.1.evil.test/x.json", true, false},
      {"file:///etc/passwd", true, false},
      {"ftp://updates.velmor.dev/x", false, false},
      {"not a url", false, false},
      {"https:///x.json", false, false},
      {"HTTPS://updates.velmor.dev/x.json", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_fetch_url(c.url, c.loopback_allowed).has_value(), c.ok) << c.url;
}

// What each build takes from the environment: a release build nothing; a
// test build the endpoint (plain HTTP to the loopback too), the first-check
// delay, the key, the CA file and the rate window.
TEST(UpdaterSettings, TheEnvironmentOverridesOnlyWhatTheBuildAllows) {
  using Env = std::map<std::string, std::string, std::less<>>;
  // Every override the reader knows, each with a value unlike the compiled ones, so any that is
  // honoured shows in the result.
  const Env all = {{"VELMOR_UPDATE_ENDPOINT", "http://127.0.0.1:9/x.json"},
                   {"VELMOR_UPDATE_PUBKEY", "OTHER"},
                   {"VELMOR_UPDATE_CA_FILE", "/tmp/ca.pem"},
                   {"VELMOR_UPDATE_FIRST_CHECK_DELAY", "2"},
                   {"VELMOR_UPDATE_MIN_RATE_WINDOW", "3"}};
  // When no override is taken, the first-check delay falls back to 60 seconds and the rate window
  // to 30. The last case shows that an empty string, a value that is not a number and a zero rate
  // window are each ignored.
  struct Case {
    const char* what;
    Env env;
    bool test_hooks;
    std::string endpoint;
    std::string key;
    std::optional<std::string> ca_file;
    bool loopback_http;
    int first_delay;
    int rate_window;
  } cases[] = {
      {"nothing set, release", {}, false, "https://compiled/x.json", "KEY", std::nullopt, false, 60, 30},
      {"nothing set, test build", {}, true, "https://compiled/x.json", "KEY", std::nullopt, false, 60, 30},
      {"everything set, release", all, false, "https://compiled/x.json", "KEY", std::nullopt, false, 60, 30},
      {"everything set, test build", all, true, "http://127.0.0.1:9/x.json", "OTHER", "/tmp/ca.pem", true, 2, 3},
      {"key and CA alone, release",
       {{"VELMOR_UPDATE_PUBKEY", "OTHER"}, {"VELMOR_UPDATE_CA_FILE", "/tmp/ca.pem"}},
       false, "https://compiled/x.json", "KEY", std::nullopt, false, 60, 30},
      {"empty and unreadable values, test build",
       {{"VELMOR_UPDATE_ENDPOINT", ""}, {"VELMOR_UPDATE_PUBKEY", ""}, {"VELMOR_UPDATE_CA_FILE", ""},
        {"VELMOR_UPDATE_FIRST_CHECK_DELAY", "soon"}, {"VELMOR_UPDATE_MIN_RATE_WINDOW", "0"}},
       true, "https://compiled/x.json", "KEY", std::nullopt, false, 60, 30},
  };
  for (const auto& c : cases) {
    // Answers from the case's map instead of the process environment; a missing name yields
    // nullopt, as an unset variable would.
    auto lookup = [&c](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    // test_hooks is passed outright, so both kinds of build are exercised in one program whatever
    // this build was compiled with.
    const auto s = updater_settings(lookup, "https://compiled/x.json", "KEY", c.test_hooks);
    EXPECT_EQ(s.endpoint, c.endpoint) << c.what;
    EXPECT_EQ(s.public_key, c.key) << c.what;
    EXPECT_EQ(s.ca_file, c.ca_file) << c.what;
    EXPECT_EQ(s.allow_loopback_http, c.loopback_http) << c.what;
    EXPECT_EQ(s.first_check_delay, std::chrono::seconds(c.first_delay)) << c.what;
    EXPECT_EQ(s.min_rate_window, std::chrono::seconds(c.rate_window)) << c.what;
  }
}

}  // namespace
}  // namespace velmor::updater
