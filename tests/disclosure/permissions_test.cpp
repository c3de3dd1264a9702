/*
 * Tests resolve_permissions, which reads a capability document and an ACL manifest document and
 * returns the permission identifiers they resolve to, or an error. Plugin defaults and permission
 * sets are expanded into their members, and the result keeps the referenced identifier as well.
 * Most cases use the small inline manifest, whose sets include cycles and malformed members. The
 * chain_manifests helper builds set chains of a chosen depth to probe the nesting limit.
 * split_identifier is tested on its own for the namespace/name split that identifiers rely on.
 */
#include "disclosure/permissions.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/documents.hpp"

namespace velmor::disclosure {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::Not;

// A small manifest document: the app's own namespace and one plugin.
constexpr std::string_view kManifests = R"({
  "__app-acl__": {
    "default_permission": {"permissions": ["allow-a", "allow-b"]},
    "permissions": {"allow-a": {}, "allow-b": {}, "deny-a": {}},
    "permission_sets": {}
  },
  "shell": {
    "default_permission": {"permissions": ["allow-open"]},
    "permissions": {"allow-open": {}, "allow-spawn": {}},
    "permission_sets": {
      "loop-a": {"permissions": ["loop-b", "allow-open"]},
      "loop-b": {"permissions": ["loop-a"]},
      "self": {"permissions": ["self"]},
      "bad": {"permissions": ["allow-open", 7]}
    }
  },
  "nodefault": {"default_permission": {"permissions": "not an array"}, "permissions": {}},
  "plaindefault": {"permissions": {"default": {}}}
})";

// Wraps a JSON array in a capability object; the doubled braces are fmt's escape for literal
// braces, so resolve(R"(["shell:default"])") resolves {"permissions": ["shell:default"]} against
// kManifests.
Result<std::vector<std::string>> resolve(std::string_view permissions) {
  return resolve_permissions(fmt::format(R"({{"permissions": {}}})", permissions), kManifests);
}

// Runs the project's compiled capability against the full manifest set, so the count moves
// whenever either document gains or loses a reachable permission.
TEST(ResolvePermissions, CompiledCapabilityReaches132Identifiers) {
  auto ids = resolve_permissions(testing::capability_document(), testing::manifest_document());
  ASSERT_TRUE(ids.has_value()) << ids.error().text();
  EXPECT_EQ(ids->size(), 132u);
  EXPECT_TRUE(std::ranges::is_sorted(*ids));
  // On a sorted range, no equal neighbours means no duplicates at all.
  EXPECT_EQ(std::ranges::adjacent_find(*ids), ids->end());
  // A name without a colon belongs to the app's own namespace (see SplitIdentifier below), so six
  // entries come from the app itself.
  auto bare = std::ranges::count_if(*ids, [](const std::string& id) { return id.find(':') == std::string::npos; });
  EXPECT_EQ(bare, 6);
  EXPECT_THAT(*ids,
              IsSupersetOf({"default", "allow-get-app-version", "allow-get-app-build", "allow-pick-files",
                            "allow-pick-folder", "allow-voice-hotkey-status", "core:default", "core:window:default",
                            "core:window:allow-is-visible", "core:app:default", "shell:allow-spawn",
                            "shell:allow-stdin-write", "shell:allow-kill", "shell:default", "shell:allow-open",
                            "deep-link:allow-get-current", "notification:default", "notification:allow-notify"}));
  // Referenced by nothing: the deny permissions, and plugins driven by native code only.
  EXPECT_THAT(*ids, Not(Contains("deny-pick-files")));
  EXPECT_THAT(*ids, Not(Contains("shell:allow-execute")));
  EXPECT_THAT(*ids, Not(Contains("updater:allow-check")));
  EXPECT_THAT(*ids, Not(Contains("core:window:allow-set-position")));
}

TEST(ResolvePermissions, ExpandsDefaultsAndSets) {
  struct Case {
    std::string permissions;
    std::vector<std::string> expected;
  };
  // An expanded default or set appears next to its members in the result, and the expected vectors
  // are in sorted order. For example, "shell:default" yields its member shell:allow-open plus
  // shell:default. An object entry is read through its "identifier" key, and other keys are
  // ignored.
  const std::vector<Case> cases = {
      {R"([])", {}},
      {R"(["shell:allow-spawn"])", {"shell:allow-spawn"}},
      {R"(["shell:default"])", {"shell:allow-open", "shell:default"}},
      // The app's own members stay without a namespace.
      {R"(["default"])", {"allow-a", "allow-b", "default"}},
      {R"([{"identifier": "default", "other": 1}])", {"allow-a", "allow-b", "default"}},
      // Cycles end because each identifier is expanded once.
      {R"(["shell:self"])", {"shell:self"}},
      {R"(["shell:loop-a"])", {"shell:allow-open", "shell:loop-a", "shell:loop-b"}},
      // Duplicates collapse.
      {R"(["shell:allow-open", "shell:default", "shell:allow-open"])", {"shell:allow-open", "shell:default"}},
      // A default without a member array is a plain permission when one is defined.
      {R"(["plaindefault:default"])", {"plaindefault:default"}},
  };
  // Compares whole vectors, so a change of order or an extra identifier fails the case.
  for (const auto& c : cases) {
    auto ids = resolve(c.permissions);
    ASSERT_TRUE(ids.has_value()) << c.permissions << ": " << ids.error().text();
    EXPECT_EQ(*ids, c.expected) << c.permissions;
  }
}

TEST(ResolvePermissions, ReportsErrors) {
  struct Case {
    std::string capability;
    std::string error;
  };
  // The nodefault manifest's default_permission has no member array and the manifest defines no
  // plain "default", so it is reported as unknown. shell:bad fails on its non-string member 7 even
  // though allow-open before it is valid. A bad capability entry is quoted back as compact JSON.
  const std::vector<Case> cases = {
      {R"({})", "capability has no permissions array"},
      {R"({"permissions": {}})", "capability has no permissions array"},
      {R"({"permissions": [7]})", "capability permission 7 has no identifier"},
      {R"({"permissions": [{"identifier": 1}]})", R"(capability permission {"identifier":1} has no identifier)"},
      {R"({"permissions": ["nothere:x"]})", "no ACL manifest for plugin nothere (nothere:x)"},
      {R"({"permissions": ["shell:missing"]})",
       "shell:missing is neither a permission nor a set in the shell manifest"},
      {R"({"permissions": ["nodefault:default"]})",
       "nodefault:default is neither a permission nor a set in the nodefault manifest"},
      {R"({"permissions": ["shell:bad"]})", "shell:bad: a member is not a string"},
  };
  // Error texts are compared exactly, so any rewording of a message must be matched here.
  for (const auto& c : cases) {
    auto ids = resolve_permissions(c.capability, kManifests);
    ASSERT_FALSE(ids.has_value()) << c.capability;
    EXPECT_EQ(ids.error().text(), c.error) << c.capability;
  }
}

// Each parse error carries a prefix naming the document that failed.
TEST(ResolvePermissions, ReportsUnparsableDocuments) {
  auto capability = resolve_permissions("{", kManifests);
  ASSERT_FALSE(capability.has_value());
  EXPECT_TRUE(capability.error().text().starts_with("capability: ")) << capability.error().text();

  // The capability text is valid here, so only the malformed manifest text can produce the error.
  auto manifests = resolve_permissions(R"({"permissions": []})", "[1,");
  ASSERT_FALSE(manifests.has_value());
  EXPECT_TRUE(manifests.error().text().starts_with("acl manifests: ")) << manifests.error().text();
}

// A chain p0 -> p1 -> ... -> p{levels-1}, the last a plain permission.
std::string chain_manifests(int levels) {
  std::string sets;
  for (int i = 0; i + 1 < levels; ++i) {
    // Each set p{i} has the single member p{i+1}, and every entry but the first gets a leading
    // comma. For levels = 3 this gives "p0": {"permissions": ["p1"]},"p1": {"permissions":
    // ["p2"]}.
    sets += fmt::format(R"({}"p{}": {{"permissions": ["p{}"]}})", i ? "," : "", i, i + 1);
  }
  // The last link, p{levels-1}, is the manifest's only plain permission; for levels = 3 that is
  // p2.
  return fmt::format(R"({{"deep": {{"permissions": {{"p{}": {{}}}}, "permission_sets": {{{}}}}}}})", levels - 1, sets);
}

// With 17 levels the deepest link, p16, is reached at depth 16 counting from 0, and all 17
// identifiers come back. With 18 levels p17 sits at depth 17 and is refused, and the error names
// that identifier.
TEST(ResolvePermissions, DepthLimitAcceptsSeventeenLevelsAndRefusesEighteen) {
  auto ok = resolve_permissions(R"({"permissions": ["deep:p0"]})", chain_manifests(17));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->size(), 17u);

  auto deep = resolve_permissions(R"({"permissions": ["deep:p0"]})", chain_manifests(18));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), "permission deep:p17 nests too deeply");
}

TEST(ResolvePermissions, DepthIsCheckedBeforeTheVisitedSet) {
  // p17 is first reached directly at depth 0, then again at depth 17 through the chain.
  auto result = resolve_permissions(R"({"permissions": ["deep:p17", "deep:p0"]})", chain_manifests(18));
  // p17 is already in the visited set when the chain reaches it again. The error shows that the
  // depth test still fires on this second visit instead of skipping it as already seen.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "permission deep:p17 nests too deeply");
}

TEST(SplitIdentifier, SplitsAtTheLastColon) {
  // Only the last colon separates the name, so a nested namespace such as core:window stays whole.
  auto window = split_identifier("core:window:default");
  EXPECT_EQ(window.ns, "core:window");
  EXPECT_EQ(window.name, "default");
  // A name with no colon falls into the app namespace constant.
  auto app = split_identifier("allow-pick-files");
  EXPECT_EQ(app.ns, kAppAclNamespace);
  EXPECT_EQ(app.name, "allow-pick-files");
}

}  // namespace
}  // namespace velmor::disclosure
