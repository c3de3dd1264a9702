/*
 * Checks the conversions between milliseconds since the epoch and the fixed 24-character UTC text
 * form. Formatting and parsing are tested at known instants and round-tripped across the whole
 * range up to the last millisecond of year 9999. Anything off the exact form, outside the calendar
 * or before the epoch is refused. Clock times are truncated to milliseconds and clamped at zero.
 * The days/civil-date pair is checked in both directions.
 */
#include "base/timestamp.hpp"

#include <gtest/gtest.h>

namespace velmor {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// The last representable instant, and the upper bound both directions are tested against.
constexpr std::uint64_t kLastMsOf9999 = 253'402'300'799'999;

TEST(Timestamp, FormatsKnownInstants) {
  EXPECT_EQ(iso_from_ms(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(iso_from_ms(951'782'400'000), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(iso_from_ms(1'781'429'701'123), "2026-06-14T09:35:01.123Z");
  EXPECT_EQ(iso_from_ms(kLastMsOf9999), "9999-12-31T23:59:59.999Z");
}

TEST(Timestamp, ParsesBoundsAndLeapDays) {
  EXPECT_EQ(ms_from_iso("1970-01-01T00:00:00.000Z"), 0u);
  EXPECT_EQ(ms_from_iso("9999-12-31T23:59:59.999Z"), kLastMsOf9999);
  EXPECT_EQ(ms_from_iso("2000-02-29T00:00:00.000Z"), 951'782'400'000u);
  // Only success is checked here: 2024 is a leap year, so its 29 February must parse.
  EXPECT_TRUE(ms_from_iso("2024-02-29T12:00:00.000Z"));
}

TEST(Timestamp, RoundTripsAcrossTheWholeRange) {
  // Steps chosen to hit many different days, month ends and times of day.
  for (std::uint64_t ms = 0; ms <= kLastMsOf9999; ms += 7'919'999'937) {
    const std::string text = iso_from_ms(ms);
    // A constant 24 characters shows the year is always zero-padded to four digits, including
    // years below 1000 near the start of the loop.
    ASSERT_EQ(text.size(), 24u) << ms;
    ASSERT_EQ(ms_from_iso(text), ms) << text;
  }
  // The stepping loop need not land on the final millisecond, so the endpoint gets its own check.
  EXPECT_EQ(ms_from_iso(iso_from_ms(kLastMsOf9999)), kLastMsOf9999);
}

TEST(Timestamp, RefusesEverythingButTheExactForm) {
  const char* refused[] = {
      "2023-02-30T00:00:00.000Z",   // 30 February
      "2023-04-31T00:00:00.000Z",   // 31 April
      "2023-02-29T00:00:00.000Z",   // not a leap year
      "1900-02-29T00:00:00.000Z",   // century, not a leap year
      "1969-12-31T23:59:59.999Z",   // before the epoch
      "2023-01-01T24:00:00.000Z",   // hour 24
      "2023-01-01T00:60:00.000Z",   // minute 60
      "2023-01-01T00:00:60.000Z",   // second 60
      "2023-00-01T00:00:00.000Z",   // month 0
      "2023-13-01T00:00:00.000Z",   // month 13
      "2023-01-00T00:00:00.000Z",   // day 0
      "2023-01-32T00:00:00.000Z",   // day 32
      "2023-01-01 00:00:00.000Z",   // space for T
      "2023-01-01T00:00:00.0000",   // no final Z
      "2023-01-01T00:00:00.000",    // 23 characters
      "2023-01-01T00:00:00.000Z ",  // 25 characters
      "+023-01-01T00:00:00.000Z",   // sign in front of the year
      "2023-01-01T00:00:00,000Z",   // comma for point
      "2023-1-01T00:00:00.0000Z",   // unpadded month
      "",
      "2023-01-01T00:00:00.00\xd9\xa1Z",  // Arabic-Indic digit one
  };
  for (const char* text : refused) EXPECT_FALSE(ms_from_iso(text)) << text;
}

TEST(Timestamp, MillisecondsSinceEpoch) {
  // The result is counted from the epoch in whole milliseconds.
  EXPECT_EQ(ms_since_epoch(system_clock::time_point(milliseconds(1234))), 1234u);
  // 1999 µs becomes 1 ms: sub-millisecond parts are truncated, not rounded.
  EXPECT_EQ(ms_since_epoch(system_clock::time_point(std::chrono::microseconds(1999))), 1u);
  // Instants before the epoch clamp to 0 rather than wrapping in the unsigned result, whether they
  // are 1 ms or a year early.
  EXPECT_EQ(ms_since_epoch(system_clock::time_point(milliseconds(-1))), 0u);
  EXPECT_EQ(ms_since_epoch(system_clock::time_point(std::chrono::hours(-24 * 365))), 0u);
}

// Day numbers count from 1970-01-01 in both directions. Day -719468 is 0000-03-01 and the day
// before it is 0000-02-29, so year 0 is handled as a leap year and the calendar runs back past
// year 1.
TEST(Timestamp, CivilDaysAreInverse) {
  struct Case {
    std::int64_t days;
    CivilDate date;
  };
  const Case cases[] = {
      {0, {1970, 1, 1}},     {-1, {1969, 12, 31}},   {59, {1970, 3, 1}},          {11'016, {2000, 2, 29}},
      {-719'468, {0, 3, 1}}, {-719'469, {0, 2, 29}}, {2'932'896, {9999, 12, 31}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days) << c.days;
    EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
  }
}

}  // namespace
}  // namespace velmor
