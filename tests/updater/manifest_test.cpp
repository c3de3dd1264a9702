#include "updater/manifest.hpp"

#include <gtest/gtest.h>

#include "updater/settings.hpp"

namespace velmor::updater {
namespace {

TEST(UpdateManifest, EndpointPlaceholders) {
  EXPECT_EQ(fill_endpoint("https://u.test/updates/velmor-desktop/{{target}}-{{arch}}.json", current_target(),
                          current_arch()),
            "https://u.test/updates/velmor-desktop/linux-" + std::string(current_arch()) + ".json");
  EXPECT_EQ(fill_endpoint("https://u.test/{{arch}}/{{arch}}", "linux", "x86_64"), "https://u.test/x86_64/x86_64");
}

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

  auto bare = parse_manifest(R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "u", "signature": "s"}}})",
                             "linux-x86_64");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->notes, std::nullopt);
}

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

TEST(UpdaterSettings, CompiledValuesUnlessTheEnvironmentSaysOtherwise) {
  std::map<std::string, std::string, std::less<>> env;
  auto lookup = [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  auto s = updater_settings(lookup, "https://compiled/x.json", "KEY");
  EXPECT_EQ(s.endpoint, "https://compiled/x.json");
  EXPECT_EQ(s.public_key, "KEY");
  EXPECT_EQ(s.ca_file, std::nullopt);
  EXPECT_FALSE(s.allow_loopback_http);
  EXPECT_EQ(s.first_check_delay, std::chrono::seconds(60));

  env = {{"VELMOR_UPDATE_ENDPOINT", "http://127.0.0.1:9/x.json"},
         {"VELMOR_UPDATE_PUBKEY", "OTHER"},
         {"VELMOR_UPDATE_CA_FILE", "/tmp/ca.pem"},
         {"VELMOR_UPDATE_FIRST_CHECK_DELAY", "2"}};
  s = updater_settings(lookup, "https://compiled/x.json", "KEY");
  EXPECT_EQ(s.endpoint, "http://127.0.0.1:9/x.json");
  EXPECT_EQ(s.public_key, "OTHER");
  EXPECT_EQ(s.ca_file, "/tmp/ca.pem");
  EXPECT_TRUE(s.allow_loopback_http);
  EXPECT_EQ(s.first_check_delay, std::chrono::seconds(2));

  env = {{"VELMOR_UPDATE_ENDPOINT", ""}, {"VELMOR_UPDATE_FIRST_CHECK_DELAY", "soon"}};
  s = updater_settings(lookup, "https://compiled/x.json", "KEY");
  EXPECT_EQ(s.endpoint, "https://compiled/x.json");
  EXPECT_FALSE(s.allow_loopback_http);
  EXPECT_EQ(s.first_check_delay, std::chrono::seconds(60));
}

}  // namespace
}  // namespace velmor::updater
