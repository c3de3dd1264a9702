// When scheduled update checks run: the first one a fixed delay after start,
// then one a day, measured from the start of one check to the start of the
// next, so a long check (a question left open) does not push the schedule
// further than it lasted.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace velmor::updater {

inline constexpr std::chrono::seconds kFirstCheckDelay{60};
inline constexpr std::chrono::seconds kCheckInterval{86'400};

using MonotonicTime = std::chrono::steady_clock::time_point;

// How long to wait before the next scheduled check: `first_delay` before the
// first one; otherwise what is left of a day since the last one started
// (nothing when more than a day has passed).
std::chrono::steady_clock::duration delay_before_next_check(std::optional<MonotonicTime> last_start, MonotonicTime now,
                                                            std::chrono::seconds first_delay = kFirstCheckDelay);

struct ScheduleClock {
  std::function<MonotonicTime()> now;
  // Waits; false ends the schedule (tests; the program's never does).
  std::function<bool(std::chrono::steady_clock::duration)> sleep_for;
};

// Runs `run_check` on the schedule until the clock's sleep says stop.
void run_check_schedule(const ScheduleClock& clock, std::chrono::seconds first_delay,
                        const std::function<void()>& run_check);

}  // namespace velmor::updater
