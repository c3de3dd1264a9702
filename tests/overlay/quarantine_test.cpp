/*
 * Tests for quarantining a publish and for resetting its boot-attempt count. mark_bad works on a
 * state object in memory: it appends the publish id to "bad" once, clears "current" only when it
 * names that publish, and keeps the latest reason in "lastBad". quarantine_publish makes the same
 * change and stores it in the relay data directory without losing keys the relay wrote after the
 * caller read the state. record_healthy rewrites state.json only when the publish's attempt count
 * is an integer above zero; a failed write is logged and leaves the file as it was.
 */
#include "overlay/quarantine.hpp"

#include <gtest/gtest.h>

#include "overlay/state_files.hpp"
#include "overlay_fixture.hpp"

namespace velmor::sidecar_overlay::test {
namespace {

// The second call adds no duplicate but does replace lastBad's reason, and earlier entries of any
// type, such as the integer 7, stay where they were.
TEST(MarkBad, AppendsOnceClearsCurrentAndKeepsTheLastReason) {
  json state = json::parse(R"({"current": {"publishId": "p1", "channel": "beta"}, "bad": [7, "p0"]})");
  mark_bad(state, "p1", "first");
  mark_bad(state, "p1", "second");
  EXPECT_EQ(state["bad"], json::parse(R"([7, "p0", "p1"])"));
  EXPECT_TRUE(state["current"].is_null());
  EXPECT_EQ(state["lastBad"], json::parse(R"({"reason": "second", "version": "p1"})"));
}

// "current" names p2, so marking p1 leaves it alone; a "bad" that is a string rather than a list
// is replaced by a one-element list.
TEST(MarkBad, LeavesAnotherCurrentAndReplacesANonListBad) {
  json state = json::parse(R"({"current": {"publishId": "p2"}, "bad": "oops"})");
  mark_bad(state, "p1", "why");
  EXPECT_EQ(state["current"], json::parse(R"({"publishId": "p2"})"));
  EXPECT_EQ(state["bad"], json::parse(R"(["p1"])"));
}

// stale is the state from before the relay updated highWater and lastPollAttemptAt on disk. The
// saved file must hold those updates together with the quarantine, and the caller's copy is also
// changed in place.
TEST(QuarantinePublish, WritesOverWhatTheRelayWroteMeanwhile) {
  OverlayWorld world;
  json stale = world.state;  // what the caller read earlier
  world.state["highWater"]["beta"] = 3;
  world.state["lastPollAttemptAt"] = "2026-01-09T00:00:00.000Z";
  world.save();
  quarantine_publish(world.relay_data(), stale, "p1", "failed to boot 3 times");
  EXPECT_TRUE(stale["current"].is_null());
  const json saved = world.saved_state();
  EXPECT_EQ(saved["highWater"], json::parse(R"({"beta": 3, "stable": 7})"));
  EXPECT_EQ(saved["lastPollAttemptAt"], "2026-01-09T00:00:00.000Z");
  EXPECT_EQ(saved["bad"], json::parse(R"(["p1"])"));
  EXPECT_TRUE(saved["current"].is_null());
}

// Only p1's count of 2 is reset to 0. Zero, absent and string counts and a missing file all leave
// the file untouched.
TEST(RecordHealthy, ResetsOnlyACountAboveZero) {
  struct Case {
    const char* name;
    const char* state;
    bool writes;
  };
  const Case cases[] = {
      {"count above zero", R"({"attempts":{"p1":2,"p0":1},"other":true})", true},
      {"count already zero", R"({"attempts":{"p1":0}})", false},
      {"no count", R"({"attempts":{"p0":1}})", false},
      {"count not an integer", R"({"attempts":{"p1":"2"}})", false},
      {"no state file", nullptr, false},
  };
  for (const Case& c : cases) {
    OverlayWorld world;
    if (c.state) world.dir.write("relay-data/sidecar-ota/state.json", c.state);
    record_healthy(world.relay_data(), "p1");
    if (!c.writes) {
      // Byte for byte as written: a rewrite would pretty-print it.
      EXPECT_EQ(c.state ? std::string(c.state) : "", world.dir.read("relay-data/sidecar-ota/state.json")) << c.name;
      continue;
    }
    // p0's count and the unrelated "other" key survive the rewrite.
    EXPECT_EQ(world.saved_state(), json::parse(R"({"attempts":{"p1":0,"p0":1},"other":true})")) << c.name;
  }
}

TEST(RecordHealthy, FailedWriteIsLoggedAndChangesNothing) {
  LogCapture logs;
  OverlayWorld world;
  world.dir.write("relay-data/sidecar-ota/state.json", R"({"attempts":{"p1":1}})");
  // Putting a non-empty directory at the temporary name the writer uses (state file, process id,
  // .tmp) makes the write fail with os error 21, which must appear in the warning.
  std::filesystem::create_directories(world.temporary_of(world.state_file()) / "x");
  record_healthy(world.relay_data(), "p1");
  EXPECT_TRUE(
      logs.contains("WARN velmor_lib::sidecar_overlay: sidecar-ota: could not reset boot attempts for p1: Is a "
                    "directory (os error 21)"));
  EXPECT_EQ(world.dir.read("relay-data/sidecar-ota/state.json"), R"({"attempts":{"p1":1}})");
}

}  // namespace
}  // namespace velmor::sidecar_overlay::test
