/*
 * Tests for use_installed_version, which turns away both the active sidecar publish and the active
 * interface version. The sidecar side adds the active publish to "bad", clears "current", records
 * "lastBad" with its reason and keeps other state members. The interface side appends a JSON line
 * to quarantine.log and replaces "current" in the ui state with "previous" set to that version.
 * The returned choice names what was turned away and lists each failure, which is also logged.
 * When only the state update fails, the quarantine record stands and a later call retries just the
 * update.
 */
#include "overlay/installed_version.hpp"

#include <gtest/gtest.h>

#include "overlay/state_files.hpp"
#include "overlay_fixture.hpp"

namespace velmor::sidecar_overlay::test {
namespace {

// Interface state and quarantine log sit under relay data, apart from the sidecar state file kept
// by the fixture.
constexpr const char* kUiState = "relay-data/ui-ota/state.json";
constexpr const char* kLog = "relay-data/ui-ota/quarantine.log";
// ISO time of the fixed clock kNow; every new quarantine record carries it as "at".
const std::string kAt = iso_from_ms(kNow);

class InstalledVersion : public ::testing::Test {
 protected:
  // Always runs at kNow, so the written "at" can be compared exactly.
  InstalledVersionChoice choose() { return use_installed_version(world.relay_data(), at_ms(kNow)); }
  json ui_state() const { return json::parse(world.dir.read(kUiState)); }

  OverlayWorld world;
};

TEST_F(InstalledVersion, NothingActiveWritesNothing) {
  const auto choice = choose();
  EXPECT_EQ(choice, InstalledVersionChoice{});
  EXPECT_TRUE(choice.ok());
  // With nothing active, no file and not even the ui-ota directory is created.
  EXPECT_FALSE(std::filesystem::exists(world.state_file()));
  EXPECT_FALSE(std::filesystem::exists(world.relay_data() / "ui-ota"));
}

TEST_F(InstalledVersion, CondemnsTheActivePublishOnly) {
  // An extra member shows that condemning keeps the rest of the sidecar state.
  world.state["relayKey"] = 1;
  world.save();
  const auto choice = choose();
  EXPECT_EQ(choice, (InstalledVersionChoice{"p1", std::nullopt, {}}));
  const json saved = world.saved_state();
  EXPECT_EQ(saved["bad"], json::parse(R"(["p1"])"));
  EXPECT_TRUE(saved["current"].is_null());
  EXPECT_EQ(saved["lastBad"], json::parse(R"({"reason": "the user chose the installed version", "version": "p1"})"));
  EXPECT_EQ(saved["relayKey"], 1);
  // "current" is now null, so a second call finds nothing to turn away.
  EXPECT_EQ(choose(), InstalledVersionChoice{});  // nothing active any more
}

TEST_F(InstalledVersion, QuarantinesTheInterfaceWithItsRevision) {
  world.dir.write(kUiState, R"({"current":{"version":"2.1.0","revision":"0123456789abcdef"},"relayKey":[1]})");
  const auto choice = choose();
  // The label is the version followed by the first 12 characters of the revision, e.g.
  // "0123456789abcdef" gives "2.1.0 (0123456789ab)".
  EXPECT_EQ(choice, (InstalledVersionChoice{std::nullopt, "2.1.0 (0123456789ab)", {}}));
  // Record keys come out in sorted order, and each line ends with "\n".
  EXPECT_EQ(world.dir.read(kLog),
            R"({"at":")" + kAt +
                R"(","reason":"the user chose the installed version","revision":"0123456789abcdef","version":"2.1.0"})"
                "\n");
  EXPECT_EQ(ui_state(), json::parse(R"({"previous":"2.1.0","relayKey":[1]})"));
}

TEST_F(InstalledVersion, QuarantinesAnInterfaceWithoutRevisionByVersion) {
  world.save();
  world.dir.write(kUiState, R"({"current":{"version":"2.1.0"}})");
  // An earlier record stays in place; without a revision the label is the bare version and the new
  // line has no revision key.
  world.dir.write(kLog, "{\"version\":\"2.0.0\"}\n");
  const auto choice = choose();
  EXPECT_EQ(choice, (InstalledVersionChoice{"p1", "2.1.0", {}}));
  EXPECT_EQ(world.dir.read(kLog),
            "{\"version\":\"2.0.0\"}\n{\"at\":\"" + kAt +
                "\",\"reason\":\"the user chose the installed version\",\"version\":\"2.1.0\"}\n");
  EXPECT_EQ(ui_state(), json::parse(R"({"previous":"2.1.0"})"));
}

TEST_F(InstalledVersion, AlreadyQuarantinedIdentityWritesNoSecondRecord) {
  struct Case {
    const char* name;
    const char* current;
    std::string log;
  };
  // An existing record with the same revision, whatever its version, or, when the current version
  // has no revision, one with the same version, counts as already quarantined. Lines that are not
  // JSON, blank lines and "\r\n" endings are tolerated while searching.
  const Case cases[] = {
      {"same revision, other version", R"({"version":"2.1.0","revision":"abc"})",
       "not json\n\n{\"revision\":\"abc\",\"version\":\"1.0.0\"}\r\n"},
      {"same version, no revision", R"({"version":"2.1.0"})", "{\"version\":\"2.1.0\",\"revision\":7}"},
  };
  for (const Case& c : cases) {
    OverlayWorld fresh;
    fresh.dir.write(kUiState, std::string(R"({"current":)") + c.current + "}");
    fresh.dir.write(kLog, c.log);
    const auto choice = use_installed_version(fresh.relay_data(), at_ms(kNow));
    // Even with no new record, the choice still reports the interface and its state is still moved
    // to "previous".
    EXPECT_TRUE(choice.ui) << c.name;
    EXPECT_EQ(fresh.dir.read(kLog), c.log) << c.name;
    EXPECT_EQ(json::parse(fresh.dir.read(kUiState)), json::parse(R"({"previous":"2.1.0"})")) << c.name;
  }
}

TEST_F(InstalledVersion, InterfaceStateWithoutAVersionIsLeftAlone) {
  // Not an object, no string current.version, or not JSON at all: the state text stays byte for
  // byte and no log is created.
  const char* states[] = {"[]", R"({"current":{"revision":"abc"}})", R"({"current":{"version":2}})", "{"};
  for (const char* text : states) {
    OverlayWorld fresh;
    fresh.dir.write(kUiState, text);
    EXPECT_EQ(use_installed_version(fresh.relay_data(), at_ms(kNow)), InstalledVersionChoice{}) << text;
    EXPECT_EQ(fresh.dir.read(kUiState), text);
    EXPECT_FALSE(std::filesystem::exists(fresh.relay_data() / "ui-ota/quarantine.log")) << text;
  }
}

TEST_F(InstalledVersion, FailuresAreReportedNotClaimedAsDone) {
  LogCapture logs;
  world.save();
  world.dir.write(kUiState, R"({"current":{"version":"2.1.0"}})");
  // Directories placed at the sidecar state's temporary path and at the log path make both writes
  // fail.
  std::filesystem::create_directories(world.temporary_of(world.state_file()) / "x");
  std::filesystem::create_directories(world.relay_data() / "ui-ota/quarantine.log");

  const auto choice = choose();
  EXPECT_FALSE(choice.ok());
  EXPECT_EQ(choice.sidecar, std::nullopt);
  EXPECT_EQ(choice.ui, std::nullopt);
  const std::vector<std::string> failures = {
      "sidecar-ota: could not condemn p1 for the installed version: Is a directory (os error 21)",
      "ui-ota: could not quarantine 2.1.0 for the installed version: Is a directory (os error 21)"};
  // Each failure is returned, logged at ERROR, and leaves its side unchanged and unreported.
  EXPECT_EQ(choice.failures, failures);
  for (const auto& failure : failures)
    EXPECT_TRUE(logs.contains("ERROR velmor_lib::sidecar_overlay: " + failure)) << failure;
  EXPECT_FALSE(world.saved_state().contains("bad"));
  EXPECT_EQ(ui_state(), json::parse(R"({"current":{"version":"2.1.0"}})"));
}

TEST_F(InstalledVersion, QuarantineStandsWhenTheInterfaceStateCannotBeUpdated) {
  LogCapture logs;
  world.dir.write(kUiState, R"({"current":{"version":"2.1.0"}})");
  // Only the ui state write is blocked, so the quarantine record is already written when the
  // failure occurs.
  std::filesystem::create_directories(world.temporary_of(world.relay_data() / "ui-ota/state.json") / "x");

  const auto choice = choose();
  EXPECT_EQ(choice.ui, "2.1.0");
  const std::string failure =
      "ui-ota: quarantined 2.1.0, but state.json could not be updated: Is a directory (os error 21)";
  EXPECT_EQ(choice.failures, std::vector<std::string>{failure});
  // This partial failure is logged at WARN, not ERROR, and the choice still reports "2.1.0".
  EXPECT_TRUE(logs.contains("WARN velmor_lib::sidecar_overlay: " + failure));
  EXPECT_NE(world.dir.read(kLog).find("\"version\":\"2.1.0\""), std::string::npos);

  // The next call finds the record and retries only the state update.
  std::filesystem::remove_all(world.temporary_of(world.relay_data() / "ui-ota/state.json"));
  const std::string log_before = world.dir.read(kLog);
  EXPECT_TRUE(choose().ok());
  EXPECT_EQ(world.dir.read(kLog), log_before);
  EXPECT_EQ(ui_state(), json::parse(R"({"previous":"2.1.0"})"));
}

TEST(InstalledVersionChoiceDebug, NamesTheTypeAndBothFields) {
  // An empty failures list is left out of the text, while a non-empty one is shown.
  EXPECT_EQ(debug(InstalledVersionChoice{"x", std::nullopt, {}}),
            R"(InstalledVersionChoice { sidecar: Some("x"), ui: None })");
  EXPECT_EQ(debug(InstalledVersionChoice{std::nullopt, "2.1.0 (abc)", {"it broke"}}),
            R"x(InstalledVersionChoice { sidecar: None, ui: Some("2.1.0 (abc)"), failures: ["it broke"] })x");
  EXPECT_EQ(debug(OverlaySpawn{"p1", "/d/relay", "/d/relay/a.cjs", {"--x"}}),
            R"(OverlaySpawn { publish_id: "p1", relay_dir: "/d/relay", entry: "/d/relay/a.cjs", args: ["--x"] })");
}

}  // namespace
}  // namespace velmor::sidecar_overlay::test
