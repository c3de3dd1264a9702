// Millisecond timestamps as 24-character UTC texts ("2026-12-14T09:35:01.123Z"),
// the form written into the over-the-air state files, and the proleptic
// Gregorian date arithmetic behind them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
  bool operator==(const CivilDate&) const = default;
};

// Days since 1970-01-01 (day 0), negative before it.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);

// Whole milliseconds since the Unix epoch; 0 for a time before it.
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point when);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" (the year grows past four digits after 9999).
std::string iso_from_ms(std::uint64_t ms);

// The inverse of iso_from_ms for years 1970..9999; nothing unless the text has
// exactly that form and names a real date and time.
std::optional<std::uint64_t> ms_from_iso(std::string_view text);

}  // namespace velmor
