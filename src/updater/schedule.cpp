/*
 * Works out how long to wait before each scheduled update check and runs checks in a loop on an
 * injected clock. The next delay is measured from when the previous check started.
 */
#include "updater/schedule.hpp"

namespace velmor::updater {

std::chrono::steady_clock::duration delay_before_next_check(std::optional<MonotonicTime> last_start, MonotonicTime now,
                                                            std::chrono::seconds first_delay) {
  if (!last_start) return first_delay;
  // Started 3 hours ago gives 21 hours; started 25 hours ago gives zero and the next check runs at
  // once.
  const auto elapsed = now - *last_start;
  if (elapsed >= kCheckInterval) return std::chrono::steady_clock::duration::zero();
  return kCheckInterval - elapsed;
}

void run_check_schedule(const ScheduleClock& clock, std::chrono::seconds first_delay,
                        const std::function<void()>& run_check) {
  std::optional<MonotonicTime> last_start;
  while (true) {
    const auto delay = delay_before_next_check(last_start, clock.now(), first_delay);
    if (!clock.sleep_for(delay)) return;
    // Stamped before run_check, so time spent inside the check counts toward the next day's wait.
    last_start = clock.now();
    run_check();
  }
}

}  // namespace velmor::updater
