// Work handed to the main loop once that loop has ended is dropped at once:
// worker threads that outlive the loop must neither queue work that would reach
// a gone application nor wait for an answer that cannot come.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "shell/dispatch.hpp"

namespace velmor::shell {
namespace {

// Closing the loop is for the rest of the process, so each case runs in a
// child process of its own.
TEST(DispatchDeathTest, WorkFromOtherThreadsIsDroppedOnceTheLoopHasEnded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        mark_main_thread();
        bool accepted_before = false;
        bool accepted_after = true;
        std::optional<int> answer = 0;
        std::atomic<bool> ran{false};
        std::thread([&] { accepted_before = post([] {}); }).join();
        close_main_loop();
        std::thread([&] {
          accepted_after = post([&] { ran = true; });
          // Without the loop the wait would last the full hour.
          answer = invoke([&] { ran = true; return 1; }, std::chrono::hours(1));
        }).join();
        std::exit(accepted_before && !accepted_after && !answer && !ran ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DispatchDeathTest, TheMainThreadStillRunsItsOwnWorkAfterTheLoopEnded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        mark_main_thread();
        close_main_loop();
        const auto answer = invoke([] { return 7; });
        std::exit(answer == 7 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmor::shell
