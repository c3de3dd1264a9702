/*
 * Tests for liveness_step, which follows one publish across boots while the recorded poll attempt
 * stays the same. The streak is kept as JSON with publishId, attempt, boots and since. A valid
 * matching streak is continued by adding one boot and keeping since. Anything else restarts it at
 * one boot from now. Once the stored streak has five or more boots and at least a day has passed
 * since it began, the step returns a Condemnation instead of a streak.
 */
#include "overlay/liveness.hpp"

#include <gtest/gtest.h>

#include "base/timestamp.hpp"
#include "overlay_fixture.hpp"

namespace velmor::sidecar_overlay::test {
namespace {

// Fields are taken as json so rows can store nulls, fractions or non-timestamps.
json streak(std::string_view id, const json& attempt, const json& boots, const json& since) {
  return json{{"publishId", std::string(id)}, {"attempt", attempt}, {"boots", boots}, {"since", since}};
}

// kPoll is the poll attempt recorded in the streaks; kSince is the streak start at kNow.
const json kPoll = "2026-01-01T00:00:00.000Z";
const std::string kSince = iso_from_ms(kNow);

TEST(Liveness, ContinuesOrRestartsTheStreak) {
  struct Case {
    const char* name;
    json liveness;
    json poll;
    std::uint64_t now;
    json expected;
  };
  // A restart at kNow + 5: boots 1 and since set to that time.
  const json fresh = streak("p1", kPoll, 1, iso_from_ms(kNow + 5));
  // Condemning needs both conditions: five boots just short of a day continue to 6, and four boots
  // after two days continue to 5. A clock set back before since also continues rather than
  // restarting.
  const Case cases[] = {
      {"no streak yet", nullptr, kPoll, kNow + 5, fresh},
      {"same streak continues", streak("p1", kPoll, 2, kSince), kPoll, kNow + 5, streak("p1", kPoll, 3, kSince)},
      {"five boots, not yet a day", streak("p1", kPoll, 5, kSince), kPoll, kNow + kDay - 1,
       streak("p1", kPoll, 6, kSince)},
      {"clock set back", streak("p1", kPoll, 9, kSince), kPoll, kNow - 1, streak("p1", kPoll, 10, kSince)},
      {"a day but only four boots", streak("p1", kPoll, 4, kSince), kPoll, kNow + 2 * kDay,
       streak("p1", kPoll, 5, kSince)},
      {"other publish", streak("p0", kPoll, 9, kSince), kPoll, kNow + 5, fresh},
      {"poll attempt changed", streak("p1", "2025-12-31T00:00:00.000Z", 9, kSince), kPoll, kNow + 5, fresh},
      {"poll attempt appeared", streak("p1", nullptr, 9, kSince), kPoll, kNow + 5, fresh},
      {"since not a timestamp", streak("p1", kPoll, 2, "yesterday"), kPoll, kNow + 5, fresh},
      {"boots a fraction", streak("p1", kPoll, 2.5, kSince), kPoll, kNow + 5, fresh},
      {"liveness not an object", json::array(), kPoll, kNow + 5, fresh},
  };
  for (const Case& c : cases) {
    const auto step = liveness_step(c.liveness, "p1", c.poll, c.now);
    ASSERT_TRUE(std::holds_alternative<json>(step)) << c.name;
    EXPECT_EQ(std::get<json>(step), c.expected) << c.name;
  }
}

// Unknown members survive a continued step, and a null attempt matches a null poll.
TEST(Liveness, KeepsOtherMembersOfTheStreak) {
  json stored = streak("p1", nullptr, 1, kSince);
  stored["note"] = "kept";
  const auto step = liveness_step(stored, "p1", nullptr, kNow + 1);
  ASSERT_TRUE(std::holds_alternative<json>(step));
  EXPECT_EQ(std::get<json>(step)["note"], "kept");
  EXPECT_EQ(std::get<json>(step)["boots"], 2);
}

TEST(Liveness, CondemnsAfterFiveBootsAndADay) {
  struct Case {
    json boots;
    std::uint64_t elapsed;
    const char* reason;
  };
  // The hours are whole hours elapsed since "since", rounded down: kDay + 3'599'999 ms is still 24
  // h. A boots value of 5.0 counts as a whole number, unlike the 2.5 that restarts above.
  const Case cases[] = {
      {5, kDay, "never recorded a poll attempt in 5 boots over 24 h"},
      {5.0, kDay + 3'599'999, "never recorded a poll attempt in 5 boots over 24 h"},
      {12, 3 * kDay, "never recorded a poll attempt in 12 boots over 72 h"},
  };
  for (const Case& c : cases) {
    const auto step = liveness_step(streak("p1", nullptr, c.boots, kSince), "p1", nullptr, kNow + c.elapsed);
    ASSERT_TRUE(std::holds_alternative<Condemnation>(step)) << c.reason;
    EXPECT_EQ(std::get<Condemnation>(step).reason, c.reason);
  }
}

}  // namespace
}  // namespace velmor::sidecar_overlay::test
