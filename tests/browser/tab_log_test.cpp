#include <gtest/gtest.h>

#include "browser/tab_log.hpp"
#include "browser/tab_policy.hpp"
#include "support/log_capture.hpp"

namespace velmor::browser {
namespace {

using namespace std::chrono_literals;

TEST(TabLog, ALimitedNumberOfLinesASecondThenTheCountOnce) {
  LineBudget budget;
  const LineBudget::TimePoint t0{std::chrono::seconds(100)};
  std::size_t written = 0;
  for (int i = 0; i < 10; ++i) {
    const auto verdict = budget.take(t0 + std::chrono::milliseconds(i * 30));
    EXPECT_EQ(verdict.left_out, 0U);
    written += verdict.write ? 1 : 0;
  }
  EXPECT_EQ(written, LineBudget::kLines);
  EXPECT_EQ(budget.settle(t0 + 999ms), 0U) << "the second is not over";
  EXPECT_EQ(budget.settle(t0 + 1000ms), 10 - LineBudget::kLines);
  EXPECT_EQ(budget.settle(t0 + 5000ms), 0U) << "said once";

  // A new second writes again; what it left out comes first in the next one.
  const auto t1 = t0 + 2s;
  for (std::size_t i = 0; i < LineBudget::kLines + 4; ++i) {
    EXPECT_EQ(budget.take(t1).write, i < LineBudget::kLines) << i;
  }
  const auto next = budget.take(t1 + 1s);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.left_out, 4U);
  EXPECT_FALSE(budget.has_left_out());
  budget.take(t1 + 1s);
  budget.take(t1 + 1s);
  budget.take(t1 + 1s);
  EXPECT_EQ(budget.settle_all(), 1U);
}

TEST(TabLog, AFloodOfHugeUrlsWritesLittle) {
  velmor::testing::LogCapture logs;
  const std::string huge = "https://example.com/" + std::string(1 << 20, 'x');
  {
    auto log = TabLog::create("7");
    for (int i = 0; i < 200; ++i) {
      (void)download_allowed(huge, *log);
      deny_new_window(huge, *log);
    }
    EXPECT_EQ(logs.count("WARN"), LineBudget::kLines) << logs.all().substr(0, 2000);
  }
  // The tab's end says the rest.
  const auto summary = logs.matching("Left out");
  ASSERT_EQ(summary.size(), 1U) << logs.all().substr(0, 2000);
  EXPECT_NE(summary[0].find(fmt::format("Left out {} more refusal lines of a built-in browser tab tab_id=\"7\"",
                                        400 - LineBudget::kLines)),
            std::string::npos)
      << summary[0];
  for (const auto& line : logs.lines()) {
    EXPECT_LT(line.size(), 8192U + 200U);
    if (line.find("example.com") != std::string::npos) {
      EXPECT_NE(line.find(fmt::format("[{} more bytes]", huge.size() - 8192)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace velmor::browser
