/*
 * Formats instants as UTC RFC 3339 text with six fractional digits: whole seconds go through
 * gmtime_r and the microsecond remainder is appended.
 */
#include "log/timestamp.hpp"

#include <ctime>

#include <fmt/format.h>

namespace velmor::log {

std::string rfc3339_micros(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor, not truncation toward zero, so instants before 1970 still get a
  // non-negative fraction.
  const auto micros = floor<microseconds>(when.time_since_epoch());
  const auto secs = floor<seconds>(micros);
  // E.g. 1.5 µs before 1970 floors to -2 µs and -1 s, so the fraction is 999998, giving
  // 1969-12-31T23:59:59.999998Z.
  const auto fraction = (micros - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string timestamp_now() { return rfc3339_micros(std::chrono::system_clock::now()); }

}  // namespace velmor::log
