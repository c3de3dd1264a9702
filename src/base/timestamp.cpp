#include "base/timestamp.hpp"

#include <fmt/format.h>

namespace velmor {
namespace {

constexpr std::uint64_t kMsPerDay = 86'400'000;

// floor(a / b) for b > 0, also for negative a.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Reads `count` ASCII digits at `at`; nothing when any byte is not one.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace

// Era-based algorithm: shifting the year to start in March puts the leap day
// last, so a day of the year follows from the month by one formula.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;                                // [0, 399]
  const std::int64_t shifted_month = month > 2 ? month - 3 : month + 9;  // March = 0
  const std::int64_t doy = (153 * shifted_month + 2) / 5 + day - 1;      // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;        // [0, 146096]
  return era * 146'097 + doe - 719'468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;                                        // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                  // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                       // March = 0
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string iso_from_ms(std::uint64_t ms) {
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(ms / kMsPerDay));
  const std::uint64_t second_of_day = (ms / 1000) % 86'400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day,
                     second_of_day / 3600, second_of_day % 3600 / 60, second_of_day % 60, ms % 1000);
}

std::optional<std::uint64_t> ms_from_iso(std::string_view text) {
  if (text.size() != 24) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != '.' ||
      text[23] != 'Z')
    return std::nullopt;
  // Digits only, so a non-ASCII byte anywhere in a group refuses the text.
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hours = digits(text, 11, 2);
  const auto minutes = digits(text, 14, 2);
  const auto seconds = digits(text, 17, 2);
  const auto millis = digits(text, 20, 3);
  if (!year || !month || !day || !hours || !minutes || !seconds || !millis) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hours > 23 || *minutes > 59 || *seconds > 59)
    return std::nullopt;
  const std::int64_t days = days_from_civil(*year, *month, *day);
  if (days < 0) return std::nullopt;
  // A day that does not exist in its month (31 April, 29 February of a common
  // year) lands on another date and does not round-trip.
  if (civil_from_days(days) != CivilDate{*year, *month, *day}) return std::nullopt;
  return static_cast<std::uint64_t>(days) * kMsPerDay + *hours * 3'600'000ULL + *minutes * 60'000ULL +
         *seconds * 1000ULL + *millis;
}

}  // namespace velmor
