#include "updater/schedule.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmor::updater {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

TEST(UpdateSchedule, DelayBeforeNextCheck) {
  const MonotonicTime t0{};
  struct Case {
    std::optional<MonotonicTime> last;
    MonotonicTime now;
    Duration expected;
  } cases[] = {
      {std::nullopt, t0, 60s},
      {t0, t0, 86'400s},
      {t0, t0 + 10s, 86'390s},
      {t0, t0 + 86'399s, 1s},
      {t0, t0 + 86'400s, 0s},
      {t0, t0 + 100'000s, 0s},  // a check that outlived the day: the next runs at once
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delay_before_next_check(c.last, c.now), c.expected)
        << "elapsed " << std::chrono::duration_cast<std::chrono::seconds>(c.now - t0).count();
  }
  EXPECT_EQ(delay_before_next_check(std::nullopt, t0, 2s), Duration(2s));
}

// A clock that moves only when the schedule sleeps or a check "takes time".
struct FakeClock {
  MonotonicTime now{};
  std::vector<Duration> sleeps;
  std::size_t max_sleeps = 0;

  ScheduleClock clock() {
    return {.now = [this] { return now; },
            .sleep_for =
                [this](Duration d) {
                  if (sleeps.size() == max_sleeps) return false;
                  sleeps.push_back(d);
                  now += d;
                  return true;
                }};
  }
};

TEST(UpdateSchedule, ChecksStartSixtySecondsInThenOnceADayStartToStart) {
  FakeClock fake;
  fake.max_sleeps = 4;
  std::vector<MonotonicTime> starts;
  std::vector<Duration> lengths = {5min, 25h, 1s, 0s};
  run_check_schedule(fake.clock(), kFirstCheckDelay, [&] {
    starts.push_back(fake.now);
    fake.now += lengths[starts.size() - 1];  // the check itself takes time
  });
  const MonotonicTime t0{};
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[0], t0 + 60s);
  EXPECT_EQ(starts[1], t0 + 60s + 86'400s);  // a day after the first started, not after it ended
  // The second check took 25 hours: the third starts right after it ended.
  EXPECT_EQ(starts[2], starts[1] + 25h);
  EXPECT_EQ(starts[3], starts[2] + 86'400s);
  EXPECT_EQ(fake.sleeps, (std::vector<Duration>{60s, 86'400s - 5min, 0s, 86'400s - 1s}));
}

}  // namespace
}  // namespace velmor::updater
