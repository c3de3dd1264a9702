/*
 * Tests for assemble_admission_host, which turns build info JSON, optional host facts JSON, a
 * native disclosure list and runtime facts into the AdmissionHost that manifests are checked
 * against. Complete input gives the platform, the contract migration ids, named sets and facts
 * keyed "platform:name". Any malformed or missing required field gives no host at all rather than
 * a partial one. On platforms other than linux, host facts are not read, so the externals set is
 * absent and the runtime node fact is kept.
 */
#include "overlay/admission_host.hpp"

#include <gtest/gtest.h>

namespace velmor::admission {
namespace {

using nlohmann::json;

// Complete build info: admission 1, a release version, two migrations, of which only m2 is a
// contract migration.
const char* kBuildInfo =
    R"({"admission":1,"version":"1.4.0","migrationIds":["m1","m2"],"contractMigrationIds":["m2"]})";
// Host facts with two externals and a node version; node becomes the "linux:node" fact and
// overrides any runtime node.
const char* kHostFacts = R"({"externals":["uv","git"],"node":"20.11.1"})";

// Fixes the native disclosure to one linux command, so each test varies only build info, host
// facts, runtime facts and platform.
std::optional<AdmissionHost> assemble(const json& build_info, const std::optional<json>& host_facts,
                                      const std::map<std::string, std::string>& runtime = {},
                                      std::string_view platform = "linux") {
  return assemble_admission_host(platform, build_info, host_facts, {"linux:command.STOP"}, runtime);
}

TEST(AdmissionHost, AssemblesFromBuildInfoHostFactsAndDisclosure) {
  // The runtime webview fact is kept here because 2.44.0 is a strict version; app comes from the
  // build version and node from host facts.
  const auto host = assemble(json::parse(kBuildInfo), json::parse(kHostFacts), {{"webview", "2.44.0"}});
  ASSERT_TRUE(host);
  EXPECT_EQ(host->platform, "linux");
  EXPECT_EQ(host->contract_migration_ids, std::vector<std::string>{"m2"});
  // migrations holds every migration id, not only the contract ones, and externals keeps the order
  // given in host facts.
  const std::map<std::string, std::vector<std::string>> sets = {
      {"native", {"linux:command.STOP"}}, {"migrations", {"m1", "m2"}}, {"externals", {"uv", "git"}}};
  EXPECT_EQ(host->sets, sets);
  const std::map<std::string, std::string> facts = {
      {"linux:webview", "2.44.0"}, {"linux:node", "20.11.1"}, {"linux:app", "1.4.0"}};
  EXPECT_EQ(host->facts, facts);
}

TEST(AdmissionHost, IncompleteFactsGiveNoHost) {
  struct Case {
    const char* name;
    const char* build_info;
    std::optional<const char*> host_facts;
    bool host;
  };
  // Each row says whether a host results. admission must be the number 1 (1.0 passes; 1.5, 2 and
  // "1" fail), versions must be plain dotted digits with no "v" or pre-release suffix, every id
  // must be a string, contractMigrationIds must be present, and on linux host facts must be an
  // object with a non-empty externals list and a node version.
  const Case cases[] = {
      {"admission 1.0 counts", R"({"admission":1.0,"version":"1","migrationIds":[],"contractMigrationIds":[]})",
       kHostFacts, true},
      {"admission 2", R"({"admission":2,"version":"1","migrationIds":[],"contractMigrationIds":[]})", kHostFacts,
       false},
      {"admission string", R"({"admission":"1","version":"1","migrationIds":[],"contractMigrationIds":[]})", kHostFacts,
       false},
      {"admission 1.5", R"({"admission":1.5,"version":"1","migrationIds":[],"contractMigrationIds":[]})", kHostFacts,
       false},
      {"admission absent", R"({"version":"1","migrationIds":[],"contractMigrationIds":[]})", kHostFacts, false},
      {"pre-release version", R"({"admission":1,"version":"1.2.0-beta","migrationIds":[],"contractMigrationIds":[]})",
       kHostFacts, false},
      {"version with v", R"({"admission":1,"version":"v1.2.0","migrationIds":[],"contractMigrationIds":[]})",
       kHostFacts, false},
      {"migration id not a string", R"({"admission":1,"version":"1","migrationIds":[1],"contractMigrationIds":[]})",
       kHostFacts, false},
      {"no contract ids", R"({"admission":1,"version":"1","migrationIds":[]})", kHostFacts, false},
      {"build info not an object", "[]", kHostFacts, false},
      {"host facts missing", kBuildInfo, std::nullopt, false},
      {"host facts not an object", kBuildInfo, "[]", false},
      {"externals empty", kBuildInfo, R"({"externals":[],"node":"20"})", false},
      {"externals holding a number", kBuildInfo, R"({"externals":["uv",1],"node":"20"})", false},
      {"node with v", kBuildInfo, R"({"externals":["uv"],"node":"v20"})", false},
      {"node absent", kBuildInfo, R"({"externals":["uv"]})", false},
  };
  for (const Case& c : cases) {
    // An absent host_facts stays nullopt instead of being parsed, which is what the "host facts
    // missing" row relies on.
    const std::optional<json> facts = c.host_facts ? std::optional(json::parse(*c.host_facts)) : std::nullopt;
    EXPECT_EQ(assemble(json::parse(c.build_info), facts).has_value(), c.host) << c.name;
  }
}

// Empty lists are still valid input: the host exists, with an empty migrations set and no contract
// ids.
TEST(AdmissionHost, EmptyMigrationListsMeanNoContract) {
  const auto host =
      assemble(json::parse(R"({"admission":1,"version":"1","migrationIds":[],"contractMigrationIds":[]})"),
               json::parse(kHostFacts));
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->sets.at("migrations").empty());
  EXPECT_TRUE(host->contract_migration_ids.empty());
}

TEST(AdmissionHost, RuntimeFactsAreFilteredAndOverridden) {
  // Traced for linux: webview is dropped for its "-beta" suffix, Web is dropped, os 6.1 is kept,
  // and app and node are overridden by the build version 1.4.0 and the host facts node 20.11.1.
  const std::map<std::string, std::string> runtime = {
      {"webview", "2.44.0-beta"}, {"Web", "1"}, {"os", "6.1"}, {"app", "9.9"}, {"node", "1.0"}};
  const auto desktop = assemble(json::parse(kBuildInfo), json::parse(kHostFacts), runtime);
  ASSERT_TRUE(desktop);
  const std::map<std::string, std::string> desktop_facts = {
      {"linux:os", "6.1"}, {"linux:app", "1.4.0"}, {"linux:node", "20.11.1"}};
  EXPECT_EQ(desktop->facts, desktop_facts);

  // Elsewhere host-facts.json is not read: no externals, the runtime node stays.
  const auto other = assemble(json::parse(kBuildInfo), std::nullopt, runtime, "android");
  ASSERT_TRUE(other);
  const std::map<std::string, std::string> other_facts = {
      {"android:os", "6.1"}, {"android:app", "1.4.0"}, {"android:node", "1.0"}};
  EXPECT_EQ(other->facts, other_facts);
  EXPECT_EQ(other->sets.size(), 2u);
  EXPECT_FALSE(other->sets.contains("externals"));
}

}  // namespace
}  // namespace velmor::admission
