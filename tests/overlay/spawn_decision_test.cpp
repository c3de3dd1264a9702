/*
 * Tests resolve_spawn_at, which decides whether to run the active relay publish found in the relay
 * data directory. It returns either an OverlaySpawn (publish id, relay directory, entry script,
 * arguments) or a one-line reason for refusing. Each test builds an OverlayWorld that passes every
 * check, breaks or changes one thing, saves, and calls decide. Other tests follow what the
 * decision writes back to state.json: each start bumps the attempt count and the liveness streak,
 * and three counted attempts, or a day of boots with no poll attempt, quarantine the publish.
 */
#include "overlay/spawn_decision.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "log/log.hpp"
#include "overlay/quarantine.hpp"
#include "overlay/state_files.hpp"
#include "overlay_fixture.hpp"

namespace velmor::sidecar_overlay::test {
namespace {

// Used for both migrationIdentity and runtimeLockHash on the stamps path, with the same value on
// the package and manifest sides so that both match.
const std::string kHex(64, 'a');

// Switches the package to compatibility stamps (no admission facts).
void use_stamps(OverlayWorld& w) {
  // Drops the admission key and the migration id lists, so decide takes the stamps path instead of
  // admission; both sides carry protocol 3.
  w.build_info = json{{"version", "1.4.0"},
                      {"buildDate", "2026-01-01T00:00:00.000Z"},
                      {"protocol", 3},
                      {"migrationIdentity", kHex},
                      {"runtimeLockHash", kHex}};
  w.manifest["compat"] = json{{"protocol", 3}, {"migrationIdentity", kHex}, {"runtimeLockHash", kHex}};
}

// setup changes a passing world, reason is the exact error expected, and with_build_info false
// makes decide run without a build-info path.
struct Case {
  const char* name;
  std::function<void(OverlayWorld&)> setup;
  std::string reason;
  bool with_build_info = true;
};

TEST(SpawnDecision, ReasonsInOrder) {
  // An empty, non-string or null publish id, or a missing state file, reads as no activation;
  // "..", slashes and an embedded NUL are refused before any path is built from the id, and the
  // message quotes the id with NUL shown as \0.
  const Case cases[] = {
      {"no state file", [](OverlayWorld& w) { w.state = json(json::value_t::discarded); },
       "no sidecar bundle activated"},
      {"empty publish id", [](OverlayWorld& w) { w.state["current"]["publishId"] = ""; },
       "no sidecar bundle activated"},
      {"current null", [](OverlayWorld& w) { w.state["current"] = nullptr; }, "no sidecar bundle activated"},
      {"publish id not a string", [](OverlayWorld& w) { w.state["current"]["publishId"] = 1; },
       "no sidecar bundle activated"},
      {"publish id climbing out", [](OverlayWorld& w) { w.state["current"]["publishId"] = ".."; },
       R"(sidecar bundle "..": publish id is not a plain directory name)"},
      {"publish id with a slash", [](OverlayWorld& w) { w.state["current"]["publishId"] = "../../etc"; },
       R"(sidecar bundle "../../etc": publish id is not a plain directory name)"},
      {"publish id with NUL", [](OverlayWorld& w) { w.state["current"]["publishId"] = std::string("p\0", 2); },
       R"(sidecar bundle "p\0": publish id is not a plain directory name)"},
      {"marked bad", [](OverlayWorld& w) { w.state["bad"] = json::parse(R"([1, "p0", "p1"])"); },
       "sidecar bundle p1 is marked bad"},
      {"failed to boot",
       [](OverlayWorld& w) {
         // Three counted attempts already: this start refuses and quarantines rather than making a
         // fourth.
         w.state["attempts"] = {{"p1", 3}};
       },
       "sidecar bundle p1 failed to boot 3 times; marked bad"},
      {"no build-info path", [](OverlayWorld&) {}, "this package has no build-info.json", false},
      {"no manifest", [](OverlayWorld& w) { w.manifest = json(json::value_t::discarded); },
       "sidecar bundle p1 has no manifest"},
      {"manifest not an object", [](OverlayWorld& w) { w.manifest = json::array(); },
       "sidecar bundle p1 has no manifest"},
      {"kind missing", [](OverlayWorld& w) { w.manifest.erase("kind"); },
       "sidecar bundle p1: kind null is not a sidecar-bundle"},
      {"kind of an interface", [](OverlayWorld& w) { w.manifest["kind"] = "ui-bundle"; },
       R"(sidecar bundle p1: kind "ui-bundle" is not a sidecar-bundle)"},
      {"protocol as a string", [](OverlayWorld& w) { w.manifest["compat"]["protocol"] = "3"; },
       R"(sidecar bundle p1: protocol "3" is not an integer at or above the package's 3)"},
      {"protocol below the package's", [](OverlayWorld& w) { w.manifest["compat"]["protocol"] = 2; },
       "sidecar bundle p1: protocol 2 is not an integer at or above the package's 3"},
      {"package protocol unreadable", [](OverlayWorld& w) { w.build_info.erase("protocol"); },
       "sidecar bundle p1: protocol 3 is not an integer at or above the package's (unreadable)"},
      {"refused by admission",
       [](OverlayWorld& w) { w.manifest["compat"]["requires"]["native"].push_back("linux:command.NOPE"); },
       "sidecar bundle p1: refused by admission: missing (native: linux:command.NOPE)"},
      {"no sequence", [](OverlayWorld& w) { w.manifest["publish"]["sequence"] = 7.5; },
       "sidecar bundle p1: no integer publish.sequence"},
      {"below high-water", [](OverlayWorld& w) { w.manifest["publish"]["sequence"] = 6; },
       "sidecar bundle p1: publish 6 is below the stable channel's high-water 7"},
      {"older version", [](OverlayWorld& w) { w.manifest["version"] = "1.3.9"; },
       "sidecar bundle p1 (1.3.9, created 2026-01-02T00:00:00.000Z) is older than the packaged 1.4.0 (built "
       "2026-01-01T00:00:00.000Z)"},
      {"equal version created earlier",
       [](OverlayWorld& w) {
         // With equal versions, createdAt decides against the package buildDate, and a creation
         // before the build counts as older.
         w.manifest["version"] = "1.4.0";
         w.manifest["createdAt"] = "2025-12-31T00:00:00.000Z";
       },
       "sidecar bundle p1 (1.4.0, created 2025-12-31T00:00:00.000Z) is older than the packaged 1.4.0 (built "
       "2026-01-01T00:00:00.000Z)"},
      {"equal version without createdAt",
       [](OverlayWorld& w) {
         // A missing createdAt does not break the tie in the bundle's favour; the message shows an
         // empty creation time.
         w.manifest["version"] = "1.4.0";
         w.manifest.erase("createdAt");
       },
       "sidecar bundle p1 (1.4.0, created ) is older than the packaged 1.4.0 (built 2026-01-01T00:00:00.000Z)"},
      {"no version, no build date",
       [](OverlayWorld& w) {
         // A missing manifest version prints as empty and still counts as older; the missing
         // buildDate prints as "?".
         w.manifest.erase("version");
         w.build_info.erase("buildDate");
       },
       "sidecar bundle p1 (, created 2026-01-02T00:00:00.000Z) is older than the packaged 1.4.0 (built ?)"},
      {"files missing", [](OverlayWorld& w) { w.manifest.erase("files"); },
       "sidecar bundle p1: manifest lists no files"},
      {"entry not listed", [](OverlayWorld& w) { w.manifest["files"].erase(0); },
       "sidecar bundle p1: spawn entry server-bundle.cjs is not one of its files"},
      {"empty files", [](OverlayWorld& w) { w.manifest["files"] = json::array(); },
       "sidecar bundle p1: spawn entry server-bundle.cjs is not one of its files"},
      {"file without size", [](OverlayWorld& w) { w.manifest["files"][1].erase("size"); },
       "sidecar bundle p1: /lib/util.cjs has no size"},
      {"file size a fraction", [](OverlayWorld& w) { w.manifest["files"][1]["size"] = 3.0; },
       "sidecar bundle p1: /lib/util.cjs has no size"},
      {"file missing", [](OverlayWorld& w) { w.manifest["files"][1]["path"] = "/lib/gone.cjs"; },
       "sidecar bundle p1: /lib/gone.cjs missing"},
      {"file of another size", [](OverlayWorld& w) { w.manifest["files"][1]["size"] = 4; },
       "sidecar bundle p1: /lib/util.cjs is 3 bytes, manifest says 4"},
      {"node_modules missing", [](OverlayWorld& w) { std::filesystem::remove(w.relay_dir() / "node_modules"); },
       "sidecar bundle p1: node_modules link missing or dangling"},
      {"node_modules dangling",
       [](OverlayWorld& w) {
         // A symlink to a path that does not exist must fail just as a missing entry does, so the
         // check has to follow the link.
         std::filesystem::remove(w.relay_dir() / "node_modules");
         std::filesystem::create_directory_symlink(w.dir / "nowhere", w.relay_dir() / "node_modules");
       },
       "sidecar bundle p1: node_modules link missing or dangling"},
      {"never polled",
       [](OverlayWorld& w) {
         // attempt null means no poll attempt was seen since the streak began; since is a full day
         // before now, so five boots with no poll condemn the publish, and the message reports the
         // stored boot count.
         w.state["liveness"] = {
             {"publishId", "p1"}, {"attempt", nullptr}, {"boots", 5}, {"since", iso_from_ms(kNow - kDay)}};
       },
       "sidecar bundle p1 never recorded a poll attempt in 5 boots over 24 h; marked bad"},
      {"attempt not recordable",
       [](OverlayWorld& w) { std::filesystem::create_directories(w.temporary_of(w.state_file()) / "x"); },
       "sidecar bundle p1: could not record the boot attempt: Is a directory (os error 21)"},
      // the stamps path
      {"neither facts nor stamps",
       [](OverlayWorld& w) {
         // Only a version: no admission key and no stamps, so neither path applies.
         w.build_info = json{{"version", "1.4.0"}};
       },
       "this package carries neither admission facts nor sidecar OTA stamps"},
      {"stamps: other protocol",
       [](OverlayWorld& w) {
         use_stamps(w);
         // On the stamps path the protocol must equal the host's, not just be at or above it as on
         // the admission path.
         w.manifest["compat"]["protocol"] = 4;
       },
       "sidecar bundle p1: protocol 4 != host 3"},
      {"stamps: protocol a fraction",
       [](OverlayWorld& w) {
         use_stamps(w);
         // 3.0 is a float, so it does not equal the integer 3; the message prints it as 3.0.
         w.manifest["compat"]["protocol"] = 3.0;
       },
       "sidecar bundle p1: protocol 3.0 != host 3"},
      {"stamps: no compat",
       [](OverlayWorld& w) {
         use_stamps(w);
         // Without compat the protocol reads as null.
         w.manifest.erase("compat");
       },
       "sidecar bundle p1: protocol null != host 3"},
      {"stamps: migration identity",
       [](OverlayWorld& w) {
         use_stamps(w);
         // The same hex digits in upper case differ, so the identity is compared as an exact
         // string.
         w.manifest["compat"]["migrationIdentity"] = std::string(64, 'A');
       },
       "sidecar bundle p1: migrationIdentity does not equal the package's"},
      {"stamps: runtime lock hash",
       [](OverlayWorld& w) {
         use_stamps(w);
         // A missing lock hash counts as not equal.
         w.manifest["compat"].erase("runtimeLockHash");
       },
       "sidecar bundle p1: runtimeLockHash does not equal the package's"},
      {"stamps: malformed spawn",
       [](OverlayWorld& w) {
         use_stamps(w);
         // An entry that climbs out of the relay directory is malformed.
         w.manifest["compat"]["spawn"] = {{"entry", "../server-bundle.cjs"}};
       },
       "sidecar bundle p1: malformed spawn"},
      {"stamps: malformed spawn args",
       [](OverlayWorld& w) {
         use_stamps(w);
         // Arguments the spawn check rejects make the whole declaration malformed, with the same
         // message as a bad entry.
         w.manifest["compat"]["spawn"] = {{"entry", "server-bundle.cjs"}, {"args", {"-x"}}};
       },
       "sidecar bundle p1: malformed spawn"},
  };
  // A fresh world per case keeps one setup, and the attempts it writes, from leaking into the
  // next.
  for (const Case& c : cases) {
    OverlayWorld world;
    c.setup(world);
    world.save();
    const auto decision = world.decide(kNow, c.with_build_info);
    ASSERT_FALSE(decision) << c.name;
    EXPECT_EQ(decision.error(), c.reason) << c.name;
  }
}

// A manifest path must have exactly one leading slash and single slashes between its segments. It
// may hold no "." or ".." segments, trailing slash, colon or backslash, and may not be empty or
// the bare root. log::debug gives the quoted form used in the message.
TEST(SpawnDecision, RefusesManifestPathsThatAreNotPlain) {
  const char* paths[] = {"lib/util.cjs",
                         "//lib/util.cjs",
                         "/lib//util.cjs",
                         "/./lib/util.cjs",
                         "/lib/../util.cjs",
                         "/lib/util.cjs/",
                         "/a:b",
                         "/a\\b",
                         "/",
                         ""};
  for (const char* path : paths) {
    OverlayWorld world;
    world.manifest["files"][1]["path"] = path;
    world.save();
    const auto decision = world.decide();
    ASSERT_FALSE(decision) << path;
    EXPECT_EQ(decision.error(),
              "sidecar bundle p1: manifest path " + log::debug(path) + " is not a plain relative path");
  }
}

// A listed directory passes the path check but fails the size comparison; its size depends on the
// filesystem, so only the two ends of the message are checked.
TEST(SpawnDecision, ListedDirectoryIsReportedWithItsSize) {
  OverlayWorld world;
  world.manifest["files"][1]["path"] = "/lib";
  world.save();
  const auto decision = world.decide();
  ASSERT_FALSE(decision);
  EXPECT_TRUE(decision.error().starts_with("sidecar bundle p1: /lib is ")) << decision.error();
  EXPECT_TRUE(decision.error().ends_with(" bytes, manifest says 3")) << decision.error();
}

// With no active publish, decide must not create state.json, so no boot attempt is recorded.
TEST(SpawnDecision, NothingIsWrittenWhenNoPublishIsActive) {
  OverlayWorld world;
  world.state = json(json::value_t::discarded);
  world.save();
  EXPECT_EQ(world.decide().error(), "no sidecar bundle activated");
  EXPECT_FALSE(std::filesystem::exists(world.state_file()));
}

TEST(SpawnDecision, RunsThePublishAndRecordsItsBootAttempt) {
  OverlayWorld world;
  // p1's count of 2 becomes 3, while p0's non-integer entry is kept as it is.
  world.state["attempts"] = {{"p1", 2}, {"p0", "x"}};
  world.state["lastPollAttemptAt"] = "2026-01-09T00:00:00.000Z";
  world.state["relayOwnKey"] = {{"kept", true}};
  world.save();
  const auto decision = world.decide();
  ASSERT_TRUE(decision) << decision.error();
  // Without a spawn declaration the entry is server-bundle.cjs in the relay directory and the
  // argument list is empty.
  EXPECT_EQ(*decision, (OverlaySpawn{"p1", world.relay_dir(), world.relay_dir() / "server-bundle.cjs", {}}));

  const json saved = world.saved_state();
  EXPECT_EQ(saved["attempts"], json::parse(R"({"p0": "x", "p1": 3})"));
  // A new liveness streak starts with the last poll attempt copied in, boots 1 and since set to
  // now.
  EXPECT_EQ(
      saved["liveness"],
      (json{{"publishId", "p1"}, {"attempt", "2026-01-09T00:00:00.000Z"}, {"boots", 1}, {"since", iso_from_ms(kNow)}}));
  EXPECT_EQ(saved["relayOwnKey"], json::parse(R"({"kept": true})"));
  EXPECT_EQ(saved["current"], world.state["current"]);
}

// Each case changes one thing in the passing world and must still be accepted.
TEST(SpawnDecision, AcceptedVariants) {
  const Case cases[] = {
      {"sequence equal to high-water", [](OverlayWorld&) {}, ""},
      {"no channel, sequence below",
       [](OverlayWorld& w) {
         // Without a channel no high-water applies, so sequence 0 passes.
         w.state["current"].erase("channel");
         w.manifest["publish"]["sequence"] = 0;
       },
       ""},
      {"equal version created later", [](OverlayWorld& w) { w.manifest["version"] = "1.4.0"; }, ""},
      {"equal version created at build time",
       [](OverlayWorld& w) {
         // "1.4" compares equal to "1.4.0", and a createdAt equal to the build date does not count
         // as older.
         w.manifest["version"] = "1.4";
         w.manifest["createdAt"] = "2026-01-01T00:00:00.000Z";
       },
       ""},
      {"attempt count a fraction counts as 0",
       [](OverlayWorld& w) {
         // 3.0 is not an integer count, so it reads as 0 attempts and cannot trip the
         // three-attempt rule.
         w.state["attempts"] = {{"p1", 3.0}};
       },
       ""},
      {"stamps in either case",
       [](OverlayWorld& w) {
         use_stamps(w);
         w.build_info["runtimeLockHash"] = std::string(64, 'a');
       },
       ""},
      {"node_modules linked",
       [](OverlayWorld& w) {
         // A node_modules symlink to a directory that exists is accepted.
         std::filesystem::remove(w.relay_dir() / "node_modules");
         std::filesystem::create_directories(w.dir / "shared-modules");
         std::filesystem::create_directory_symlink(w.dir / "shared-modules", w.relay_dir() / "node_modules");
       },
       ""},
  };
  for (const Case& c : cases) {
    OverlayWorld world;
    c.setup(world);
    world.save();
    const auto decision = world.decide();
    EXPECT_TRUE(decision) << c.name << ": " << (decision ? "" : decision.error());
  }
}

// The entry is relative to the relay directory and must be one of the listed files, here
// /dist/main.cjs with size 2 to match "ok"; the arguments pass through as given, including "--a="
// with its empty value.
TEST(SpawnDecision, SpawnDeclarationGivesEntryAndArguments) {
  OverlayWorld world;
  world.manifest["files"].push_back({{"path", "/dist/main.cjs"}, {"size", 2}});
  world.manifest["compat"]["spawn"] = {{"entry", "dist/main.cjs"}, {"args", {"--max-old-space-size=4096", "--a="}}};
  world.dir.write("relay-data/sidecar-ota/p1/relay/dist/main.cjs", "ok");
  world.save();
  const auto decision = world.decide();
  ASSERT_TRUE(decision) << decision.error();
  EXPECT_EQ(decision->entry, world.relay_dir() / "dist" / "main.cjs");
  EXPECT_EQ(decision->args, (std::vector<std::string>{"--max-old-space-size=4096", "--a="}));
}

// Nothing resets the count between starts, so each accepted start raises it by one. The fourth
// start refuses and quarantines (bad list, current cleared, lastBad), and any later start then
// sees no activation.
TEST(SpawnDecision, ThirdFailedBootCondemnsAtTheFourthStart) {
  OverlayWorld world;
  world.save();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(world.decide()) << attempt;
    EXPECT_EQ(world.saved_state()["attempts"]["p1"], attempt);
  }
  EXPECT_EQ(world.decide().error(), "sidecar bundle p1 failed to boot 3 times; marked bad");
  const json saved = world.saved_state();
  EXPECT_EQ(saved["bad"], json::parse(R"(["p1"])"));
  EXPECT_TRUE(saved["current"].is_null());
  EXPECT_EQ(saved["lastBad"], json::parse(R"({"reason": "failed to boot 3 times", "version": "p1"})"));
  EXPECT_EQ(world.decide().error(), "no sidecar bundle activated");
}

TEST(SpawnDecision, ReadyEveryBootButNeverPollingCondemnsAfterADay) {
  OverlayWorld world;
  world.save();
  // record_healthy resets the attempt count after each boot, so only the liveness streak grows;
  // since stays at the first boot, kNow + 1000.
  for (int boot = 1; boot <= 5; ++boot) {
    ASSERT_TRUE(world.decide(kNow + static_cast<std::uint64_t>(boot) * 1000)) << boot;
    EXPECT_EQ(world.saved_state()["liveness"]["boots"], boot);
    record_healthy(world.relay_data(), "p1");
  }
  // Still inside the first day: the streak goes on.
  ASSERT_TRUE(world.decide(kNow + kDay));
  EXPECT_EQ(world.saved_state()["liveness"]["boots"], 6);
  record_healthy(world.relay_data(), "p1");
  // From kNow + 1000 to here is 25 h, past the day limit; at kNow + kDay the elapsed time was one
  // second short of 24 h, so that boot was still accepted.
  EXPECT_EQ(world.decide(kNow + 1000 + kDay + 3'600'000).error(),
            "sidecar bundle p1 never recorded a poll attempt in 6 boots over 25 h; marked bad");
  EXPECT_EQ(world.saved_state()["bad"], json::parse(R"(["p1"])"));
}

TEST(SpawnDecision, CondemnationThatCannotBeWrittenStillRefusesAndIsLogged) {
  LogCapture logs;
  OverlayWorld world;
  world.state["attempts"] = {{"p1", 4}};
  world.save();
  // Blocking the temporary name makes the quarantine write fail; decide must still refuse with the
  // usual reason, log an ERROR, and leave no "bad" key on disk.
  std::filesystem::create_directories(world.temporary_of(world.state_file()) / "x");
  EXPECT_EQ(world.decide().error(), "sidecar bundle p1 failed to boot 4 times; marked bad");
  EXPECT_TRUE(logs.contains("ERROR velmor_lib::sidecar_overlay: sidecar-ota: could not persist quarantine of p1: "))
      << (logs.lines().empty() ? "" : logs.lines().front());
  EXPECT_FALSE(world.saved_state().contains("bad"));
}

// A manifest that cannot be read (here: nested past the reader's limit) is
// refused, and its boot attempt counts, so the publish is condemned at the
// fourth start like any other that never boots.
TEST(SpawnDecision, UnreadableManifestCountsItsBootAttempt) {
  OverlayWorld world;
  world.save();
  // 100,000 nested brackets exceed the reader's 256-level limit, so the manifest cannot be parsed
  // at all.
  world.dir.write("relay-data/sidecar-ota/p1/manifest.json",
                  "{\"kind\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  LogCapture logs("velmor_lib::sidecar_overlay=warn");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const auto decision = world.decide();
    ASSERT_FALSE(decision);
    EXPECT_TRUE(decision.error().starts_with("sidecar bundle p1 has an unreadable manifest (syntax error at byte "))
        << decision.error();
    EXPECT_TRUE(decision.error().ends_with(": nesting deeper than 256 levels); boot attempt counted"))
        << decision.error();
    // Each refusal still counts an attempt, and the write leaves highWater as it was.
    EXPECT_EQ(world.saved_state()["attempts"]["p1"], attempt);
    EXPECT_EQ(world.saved_state()["highWater"]["stable"], 7);
  }
  EXPECT_EQ(world.decide().error(), "sidecar bundle p1 failed to boot 3 times; marked bad");
  // One warning for each of the three refused starts; the fourth is refused for its attempts
  // before the manifest is read again.
  EXPECT_EQ(logs.count("manifest.json cannot be used"), 3u) << logs.all();
}

// A state file starting with a byte-order mark is treated as absent: decide reports no activation,
// warns once with the path and reason, and leaves the bytes untouched.
TEST(SpawnDecision, UnreadableStateIsNamedInAWarningAndNothingIsWritten) {
  OverlayWorld world;
  world.save();
  world.dir.write("relay-data/sidecar-ota/state.json", "\xEF\xBB\xBF" + world.state.dump());
  LogCapture logs("velmor_lib::sidecar_overlay=warn");
  EXPECT_EQ(world.decide().error(), "no sidecar bundle activated");
  EXPECT_EQ(logs.count(world.state_file().string() + " cannot be used (starts with a byte-order mark)"), 1u)
      << logs.all();
  EXPECT_EQ(world.dir.read("relay-data/sidecar-ota/state.json"), "\xEF\xBB\xBF" + world.state.dump());
}

}  // namespace
}  // namespace velmor::sidecar_overlay::test
