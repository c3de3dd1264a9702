// The updater's settings as a build without VELMOR_TEST_HOOKS reads them:
// this program compiles the settings reader a second time with the option
// off, whatever the build was configured with. Both builds of the test
// command turn the option on, so without it a gate left open would pass
// every other test.
#include "updater/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velmor::updater {
namespace {

constexpr std::string_view kCompiledEndpoint = "https://compiled/{{target}}/{{arch}}.json";
constexpr std::string_view kCompiledKey = "COMPILED KEY";

TEST(ReleaseBuildUpdaterSettings, NoOverrideFromTheEnvironmentIsHonoured) {
  ASSERT_FALSE(built_with_test_hooks());
  using Env = std::map<std::string, std::string, std::less<>>;
  const Env every = {{"VELMOR_UPDATE_ENDPOINT", "https://elsewhere.example/x.json"},
                     {"VELMOR_UPDATE_FIRST_CHECK_DELAY", "2"},
                     {"VELMOR_UPDATE_PUBKEY", "OTHER KEY"},
                     {"VELMOR_UPDATE_CA_FILE", "/tmp/ca.pem"},
                     {"VELMOR_UPDATE_MIN_RATE_WINDOW", "3"}};
  std::vector<Env> cases = {every, {{"VELMOR_UPDATE_ENDPOINT", "http://127.0.0.1:9/x.json"}}};
  for (const auto& [name, value] : every) cases.push_back({{name, value}});
  for (const auto& env : cases) {
    auto lookup = [&env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    std::string what;
    for (const auto& [name, value] : env) what += name + "=" + value + " ";
    // The form the updater calls: the build's own choice of overrides.
    const UpdaterSettings s = updater_settings(lookup, kCompiledEndpoint, kCompiledKey);
    EXPECT_EQ(s.endpoint, kCompiledEndpoint) << what;
    EXPECT_EQ(s.public_key, kCompiledKey) << what;
    EXPECT_EQ(s.ca_file, std::nullopt) << what;
    EXPECT_FALSE(s.allow_loopback_http) << what;
    EXPECT_EQ(s.first_check_delay, UpdaterSettings{}.first_check_delay) << what;
    EXPECT_EQ(s.min_rate_window, kMinRateWindow) << what;
  }
}

}  // namespace
}  // namespace velmor::updater
