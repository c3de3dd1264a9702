#include <glib.h>

#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser/tab_log.hpp"
#include "browser/tab_policy.hpp"
#include "support/log_capture.hpp"

namespace velmor::browser {
namespace {

using namespace std::chrono_literals;

TEST(TabLog, ABurstThenALinePerRefillThenTheCountOnce) {
  LineBudget budget;
  const LineBudget::TimePoint t0{std::chrono::seconds(100)};
  const auto refill = LineBudget::kRefill;
  std::size_t written = 0;
  for (int i = 0; i < 30; ++i) {
    const auto verdict = budget.take(t0 + std::chrono::milliseconds(i));
    EXPECT_EQ(verdict.left_out, 0U);
    written += verdict.write ? 1 : 0;
  }
  EXPECT_EQ(written, LineBudget::kBurst);
  EXPECT_EQ(budget.next_line_at(), t0 + refill);
  EXPECT_EQ(budget.settle(t0 + refill - 1ms), 0U) << "no room yet";
  EXPECT_EQ(budget.settle(t0 + refill), 30 - LineBudget::kBurst);
  EXPECT_EQ(budget.settle(t0 + 10 * refill), 0U) << "said once";

  // One line per refill after the burst; what was left out comes before it.
  LineBudget steady;
  for (std::size_t i = 0; i < LineBudget::kBurst + 3; ++i) steady.take(t0);
  const auto next = steady.take(t0 + refill);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.left_out, 3U);
  EXPECT_FALSE(steady.take(t0 + refill).write);
  const auto third = steady.take(t0 + 2 * refill);
  EXPECT_TRUE(third.write);
  EXPECT_EQ(third.left_out, 1U);
  EXPECT_FALSE(steady.has_left_out());
  // A quiet tab gets its whole burst back, and no more.
  std::size_t after_quiet = 0;
  for (int i = 0; i < 30; ++i) after_quiet += steady.take(t0 + 1h).write ? 1 : 0;
  EXPECT_EQ(after_quiet, LineBudget::kBurst);
}

TEST(TabLog, AFloodOfHugeUrlsWritesLittle) {
  velmor::testing::LogCapture logs;
  const std::string huge = "https://example.com/" + std::string(1 << 20, 'x');
  constexpr std::uint64_t kRefusals = 400;
  std::chrono::steady_clock::duration flood{};
  {
    auto log = TabLog::create("7");
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kRefusals / 2; ++i) {
      (void)download_allowed(huge, *log);
      deny_new_window(huge, *log);
    }
    flood = std::chrono::steady_clock::now() - start;
  }
  // The burst, then the tab's end says the rest. A flood that outlasts a
  // refill (the sanitizer build on a busy machine) may write one more line
  // per refill, after the count of what was left out before it; either way
  // every refusal is written or counted, once.
  const auto refills = static_cast<std::size_t>(flood / LineBudget::kRefill);
  std::size_t written = 0;
  std::uint64_t counted = 0;
  std::vector<std::string> counts;
  for (const auto& line : logs.lines()) {
    EXPECT_LT(line.size(), 8192U + 200U);
    if (const auto at = line.find("Left out "); at != std::string::npos) {
      unsigned long long n = 0;
      ASSERT_EQ(std::sscanf(line.c_str() + at, "Left out %llu more refusal lines of a built-in browser tab", &n), 1)
          << line;
      EXPECT_NE(line.find("tab_id=\"7\""), std::string::npos) << line;
      counted += n;
      counts.push_back(line);
    } else if (line.find("example.com") != std::string::npos) {
      ++written;
      EXPECT_NE(line.find(fmt::format("[{} more bytes]", huge.size() - 8192)), std::string::npos);
    }
  }
  EXPECT_GE(written, LineBudget::kBurst) << logs.all().substr(0, 2000);
  EXPECT_LE(written, LineBudget::kBurst + refills) << logs.all().substr(0, 2000);
  EXPECT_EQ(written + counted, kRefusals);
  // At most one count before each line past the burst (a long stall refills
  // more than one line), and one at the tab's end.
  ASSERT_GE(counts.size(), 1U);
  EXPECT_LE(counts.size(), 1 + (written - LineBudget::kBurst)) << logs.all().substr(0, 2000);
  if (refills == 0) {
    EXPECT_NE(counts[0].find(fmt::format("Left out {} more refusal lines of a built-in browser tab tab_id=\"7\"",
                                         kRefusals - LineBudget::kBurst)),
              std::string::npos)
        << counts[0];
  }
}

TEST(TabLog, WhatWasLeftOutIsSaidWhenTheTabMayWriteAgainWithoutAFurtherLine) {
  velmor::testing::LogCapture logs;
  auto log = TabLog::create("5");
  for (std::size_t i = 0; i < LineBudget::kBurst + 7; ++i) log->warn("Denied a popup from a built-in browser tab: x");
  EXPECT_EQ(logs.count("Left out"), 0U);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (logs.count("Left out") == 0 && std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(logs.contains("Left out 7 more refusal lines of a built-in browser tab tab_id=\"5\"")) << logs.all();
}

}  // namespace
}  // namespace velmor::browser
