/*
 * Tests for explain_admission, which checks a parsed manifest against an AdmissionHost and returns
 * a Verdict: either admitted or the first refusal found, as a kind, a subject and an optional
 * detail. Checks run in a fixed order: the manifest kind, whether compat and its requires and
 * provides are present, the shape of every compat member, then membership of required set members,
 * then minimums against host facts, and last whether provides covers every contract migration. The
 * helpers kind_text, refuse, describe, sorted_keys and is_spawn are tested directly.
 */
#include "overlay/admission.hpp"

#include <gtest/gtest.h>

namespace velmor::admission {
namespace {

using nlohmann::json;

// A linux host whose migrations set (m1, m2) differs from its contract ids (a, b), so
// requires.migrations refers to m1/m2 while provides.migrations must list a and b.
AdmissionHost test_host() {
  AdmissionHost host;
  host.platform = "linux";
  host.contract_migration_ids = {"a", "b"};
  host.sets = {{"native", {"linux:command.SYSTEM_WAKE", "linux:event.WINDOW_CONTROL.reset"}},
               {"migrations", {"m1", "m2"}},
               {"externals", {"uv"}}};
  // Only the node and app facts exist, so a minimum on any other fact, such as linux:webview, is
  // an unknown fact.
  host.facts = {{"linux:node", "20.0.0"}, {"linux:app", "1.2.3"}};
  return host;
}

// A manifest of `kind` with the given compat text; the files list the default
// entry and one file in a subdirectory.
std::string manifest(const std::string& compat, const std::string& kind = "sidecar-bundle") {
  // compat is spliced in as raw text so rows can pass null, arrays or bad shapes; an empty string
  // leaves compat out entirely. The listed paths carry a leading slash, while spawn entries are
  // written without one.
  return R"({"kind":")" + kind +
         R"(","files":[{"path":"/server-bundle.cjs","size":1},{"path":"/dist/main.cjs","size":2}])" +
         (compat.empty() ? "" : R"(,"compat":)" + compat) + "}";
}

// requires/provides that pass, with `extra` members added to compat.
std::string typed_compat(const std::string& extra) {
  // The requires member is in the host's native set and provides lists exactly the contract ids a
  // and b, so this compat admits unless extra adds a failure.
  return R"({"requires":{"native":["linux:command.SYSTEM_WAKE"]},"provides":{"migrations":["a","b"]})" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// verdict is the describe() text: the kind's text, then the subject in parentheses, followed by ":
// detail" when there is a detail.
struct Case {
  const char* name;
  std::string manifest;
  const char* verdict;
};

// Each row is built to fail one check, so its verdict shows which check runs first. For example,
// the row with a malformed minimum and a missing native member reports the minimum, because shape
// is checked before membership.
TEST(Admission, ChecksInOrderAndReportsTheFirstRefusal) {
  // sidecar-bundle and ui-bundle are typed and need requires and provides; tool-pack is not. Set
  // names must start with a lower-case letter. Native members are "os:rest" with an unhyphenated
  // os and a non-empty rest without spaces. Minimums are dotted numbers with parts of at most nine
  // digits, keyed with exactly one colon. spawn is refused on ui-bundle and may hold only entry
  // and args. entry is relative, has no "..", is not hidden and is listed. Each arg is "--name" or
  // "--name=value", where the name is lower-case letters or digits.
  const Case cases[] = {
      // kind
      {"not an object", "[]", "malformed (kind)"},
      {"no kind", "{}", "malformed (kind)"},
      {"kind not a string", R"({"kind":1})", "malformed (kind)"},
      // compat and presence
      {"typed without compat", manifest(""), "requires-absent (requires)"},
      {"compat null", manifest("null"), "malformed (compat)"},
      {"compat not an object", manifest("[]"), "malformed (compat)"},
      {"only empty requires", manifest(R"({"requires":{}})"), "provides-absent (provides)"},
      {"requires null counts as absent", manifest(R"({"requires":null,"provides":{"migrations":[]}})"),
       "requires-absent (requires)"},
      {"untyped without compat", manifest("", "tool-pack"), "admitted"},
      {"untyped with met requires, no provides", manifest(R"({"requires":{"migrations":["m1"]}})", "tool-pack"),
       "admitted"},
      {"ui bundle is typed", manifest("", "ui-bundle"), "requires-absent (requires)"},
      // shape of requires
      {"requires not an object", manifest(R"({"requires":[],"provides":{"migrations":[]}})"), "malformed (requires)"},
      {"upper-case set name", manifest(R"({"requires":{"Native":[]},"provides":{"migrations":[]}})"),
       "malformed (Native)"},
      {"set name with leading digit", manifest(R"({"requires":{"1set":[]},"provides":{"migrations":[]}})"),
       "malformed (1set)"},
      {"empty set name", manifest(R"({"requires":{"":[]},"provides":{"migrations":[]}})"), "malformed ()"},
      {"set value an object", manifest(R"({"requires":{"migrations":{}},"provides":{"migrations":[]}})"),
       "malformed (migrations)"},
      {"set holding a number", manifest(R"({"requires":{"externals":["uv",1]},"provides":{"migrations":[]}})"),
       "malformed (externals)"},
      {"native member with empty rest", manifest(R"({"requires":{"native":["linux:"]},"provides":{"migrations":[]}})"),
       "malformed (native)"},
      {"native member with space", manifest(R"({"requires":{"native":["linux:a b"]},"provides":{"migrations":[]}})"),
       "malformed (native)"},
      {"native member without os", manifest(R"({"requires":{"native":["command.X"]},"provides":{"migrations":[]}})"),
       "malformed (native)"},
      {"native member with hyphenated os",
       manifest(R"({"requires":{"native":["mac-os:x"]},"provides":{"migrations":[]}})"), "malformed (native)"},
      // shape of minimums, provides, spawn
      {"minimums not an object", manifest(typed_compat(R"("minimums":[])")), "malformed (minimums)"},
      {"minimum with leading letter", manifest(typed_compat(R"("minimums":{"linux:node":"v20"})")),
       "malformed (linux:node)"},
      {"minimum with trailing dot", manifest(typed_compat(R"("minimums":{"linux:node":"20."})")),
       "malformed (linux:node)"},
      {"minimum part of ten digits", manifest(typed_compat(R"("minimums":{"linux:node":"1234567890"})")),
       "malformed (linux:node)"},
      {"minimum not a string", manifest(typed_compat(R"("minimums":{"linux:node":20})")), "malformed (linux:node)"},
      {"minimum key with second colon", manifest(typed_compat(R"("minimums":{"linux:node:x":"1"})")),
       "malformed (linux:node:x)"},
      {"malformed minimum before missing member",
       manifest(
           R"({"requires":{"native":["linux:command.NOPE"]},"minimums":{"linux:node":"x"},"provides":{"migrations":["a","b"]}})"),
       "malformed (linux:node)"},
      {"provides without migrations", manifest(R"({"requires":{},"provides":{}})"), "malformed (provides)"},
      {"provides migrations not strings", manifest(R"({"requires":{},"provides":{"migrations":[1]}})"),
       "malformed (provides)"},
      {"spawn on a ui bundle", manifest(typed_compat(R"("spawn":{"entry":"server-bundle.cjs"})"), "ui-bundle"),
       "malformed (spawn)"},
      {"spawn with another key", manifest(typed_compat(R"("spawn":{"entry":"server-bundle.cjs","cwd":"x"})")),
       "malformed (spawn)"},
      {"spawn entry with leading slash", manifest(typed_compat(R"("spawn":{"entry":"/server-bundle.cjs"})")),
       "malformed (spawn)"},
      {"spawn entry with dot-dot", manifest(typed_compat(R"("spawn":{"entry":"dist/../server-bundle.cjs"})")),
       "malformed (spawn)"},
      {"spawn entry hidden", manifest(typed_compat(R"("spawn":{"entry":".server.cjs"})")), "malformed (spawn)"},
      {"spawn entry not listed", manifest(typed_compat(R"("spawn":{"entry":"other.cjs"})")), "malformed (spawn)"},
      {"spawn without entry", manifest(typed_compat(R"("spawn":{"args":[]})")), "malformed (spawn)"},
      {"spawn arg single dash", manifest(typed_compat(R"("spawn":{"entry":"dist/main.cjs","args":["-x"]})")),
       "malformed (spawn)"},
      {"spawn arg upper case", manifest(typed_compat(R"("spawn":{"entry":"dist/main.cjs","args":["--X"]})")),
       "malformed (spawn)"},
      {"spawn arg empty name", manifest(typed_compat(R"("spawn":{"entry":"dist/main.cjs","args":["--"]})")),
       "malformed (spawn)"},
      {"spawn arg value with space", manifest(typed_compat(R"("spawn":{"entry":"dist/main.cjs","args":["--a=b c"]})")),
       "malformed (spawn)"},
      {"spawn args not an array", manifest(typed_compat(R"("spawn":{"entry":"dist/main.cjs","args":"--a"})")),
       "malformed (spawn)"},
      {"spawn with empty value and digit name",
       manifest(typed_compat(R"("spawn":{"entry":"dist/main.cjs","args":["--a=","--4gb"]})")), "admitted"},
      {"spawn null counts as absent", manifest(typed_compat(R"("spawn":null)"), "ui-bundle"), "admitted"},
      // membership
      {"unknown set with a member", manifest(R"({"requires":{"tools":["x"]},"provides":{"migrations":["a","b"]}})"),
       "unknown-set (tools)"},
      {"unknown set that is empty", manifest(R"({"requires":{"tools":[]},"provides":{"migrations":["a","b"]}})"),
       "admitted"},
      {"missing native member",
       manifest(
           R"({"requires":{"native":["linux:command.SYSTEM_WAKE","linux:event.WINDOW_CONTROL.dock_left"]},"provides":{"migrations":["a","b"]}})"),
       "missing (native: linux:event.WINDOW_CONTROL.dock_left)"},
      {"first missing member in manifest order",
       manifest(R"({"requires":{"migrations":["m9","m8"]},"provides":{"migrations":["a","b"]}})"),
       "missing (migrations: m9)"},
      {"sets in ascending order",
       manifest(
           R"({"requires":{"native":["linux:x"],"migrations":["m9"],"externals":["node-gyp"]},"provides":{"migrations":["a","b"]}})"),
       "missing (externals: node-gyp)"},
      {"other platform's native members ignored",
       manifest(
           R"({"requires":{"native":["macos:command.NOPE","linux:command.SYSTEM_WAKE"]},"provides":{"migrations":["a","b"]}})"),
       "admitted"},
      {"native set of another platform only is skipped",
       manifest(R"({"requires":{"native":["windows:x"]},"provides":{"migrations":["a","b"]}})"), "admitted"},
      // minimums
      {"minimum met by equal fact", manifest(typed_compat(R"("minimums":{"linux:node":"20"})")), "admitted"},
      {"minimum above the fact", manifest(typed_compat(R"("minimums":{"linux:node":"20.0.1"})")),
       "below-minimum (linux:node: 20.0.1)"},
      {"minimum of an unknown fact", manifest(typed_compat(R"("minimums":{"linux:webview":"2.40"})")),
       "unknown-fact (linux:webview: 2.40)"},
      {"minimum of another platform ignored", manifest(typed_compat(R"("minimums":{"macos:node":"99"})")), "admitted"},
      // contract
      {"contract migration not provided", manifest(R"({"requires":{},"provides":{"migrations":["b"]}})"),
       "not-provided (migrations: a)"},
      {"everything met", manifest(typed_compat("")), "admitted"},
  };
  // One host serves every row, so each membership verdict traces to test_host; for example, m9 is
  // missing because the host's migrations set holds only m1 and m2. Sets are examined in ascending
  // name order, so externals fails before migrations or native. Within a set, the first missing
  // member in manifest order is the one reported.
  const AdmissionHost host = test_host();
  for (const Case& c : cases) {
    // Each row is parsed here, so a row whose manifest text were not valid JSON would throw rather
    // than produce a verdict.
    const json parsed = json::parse(c.manifest);
    // The manifest text is printed with the row name so that a failing row shows exactly what was
    // checked.
    EXPECT_EQ(explain_admission(parsed, host).describe(), c.verdict) << c.name << ": " << c.manifest;
  }
}

// Minimums compare dotted numbers, so 18.19.1 is below 20, while "20" is met by 20.0.0 in the
// table above. A fact with a suffix such as "-beta" is not compared at all and is reported as
// unknown.
TEST(Admission, FactsThatAreNotStrictVersionsAreUnknown) {
  AdmissionHost host = test_host();
  host.facts["linux:node"] = "18.19.1";
  const json minimum = json::parse(manifest(typed_compat(R"("minimums":{"linux:node":"20"})")));
  // refuse builds the expected verdict directly, so this compares whole Verdicts (kind, subject
  // and detail) rather than describe() text.
  EXPECT_EQ(explain_admission(minimum, host), refuse(VerdictKind::BelowMinimum, "linux:node", std::string("20")));
  host.facts["linux:node"] = "20.1-beta";
  EXPECT_EQ(explain_admission(minimum, host).describe(), "unknown-fact (linux:node: 20)");
}

// The enumerators must keep these positions, 0 to 7, and these texts; a default-constructed
// Verdict means admitted.
TEST(Admission, VerdictKindsHaveTheirValuesAndTexts) {
  const std::pair<VerdictKind, const char*> kinds[] = {
      {VerdictKind::RequiresAbsent, "requires-absent"},
      {VerdictKind::ProvidesAbsent, "provides-absent"},
      {VerdictKind::Malformed, "malformed"},
      {VerdictKind::UnknownSet, "unknown-set"},
      {VerdictKind::Missing, "missing"},
      {VerdictKind::UnknownFact, "unknown-fact"},
      {VerdictKind::BelowMinimum, "below-minimum"},
      {VerdictKind::NotProvided, "not-provided"},
  };
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kinds[i].first), i);
    EXPECT_EQ(kind_text(kinds[i].first), kinds[i].second);
  }
  EXPECT_EQ(Verdict{}.describe(), "admitted");
  EXPECT_EQ(refuse(VerdictKind::Missing, "native", std::string("linux:command.SYSTEM_WAKE")).describe(),
            "missing (native: linux:command.SYSTEM_WAKE)");
}

// The order follows byte values: "B" (0x42) comes before "_" (0x5F), which comes before the
// lower-case letters. A value that is not an object has no keys.
TEST(Admission, SortedKeysAreInByteOrder) {
  const json object = json::parse(R"({"b":1,"B":2,"a":3,"_":4})");
  EXPECT_EQ(sorted_keys(object), (std::vector<std::string>{"B", "_", "a", "b"}));
  EXPECT_TRUE(sorted_keys(json::array()).empty());
}

// The entry matches a listed path only with a leading slash added ("main.cjs" against
// "/main.cjs"). Array items that are not objects, or whose path is not a string, are skipped. A
// null or empty file list never matches.
TEST(Admission, SpawnNeedsItsEntryAmongNonEmptyFiles) {
  const json declaration = json::parse(R"({"entry":"main.cjs"})");
  const json listed = json::parse(R"([7, {"path":1}, {"path":"/main.cjs"}])");
  const json empty = json::array();
  const json other = json::parse(R"([{"path":"main.cjs"}])");
  EXPECT_TRUE(is_spawn(declaration, &listed));
  EXPECT_FALSE(is_spawn(declaration, nullptr));
  EXPECT_FALSE(is_spawn(declaration, &empty));
  EXPECT_FALSE(is_spawn(declaration, &other));
}

}  // namespace
}  // namespace velmor::admission
