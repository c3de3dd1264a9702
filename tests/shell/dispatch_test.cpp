// Work handed to the main loop once that loop has ended is dropped at once:
// worker threads that outlive the loop must neither queue work that would reach
// a gone application nor wait for an answer that cannot come.
//
// invoke()'s work may capture its caller's locals by reference, so it must
// never run after its caller stopped waiting: the cases below run a real main
// loop on a thread of its own and hold it up or race it.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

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

// A main loop on a thread that calls itself the main thread, as the
// application's does.
class MainLoopThread {
 public:
  MainLoopThread() : loop_(g_main_loop_new(nullptr, FALSE)) {
    std::promise<void> marked;
    auto ready = marked.get_future();
    thread_ = std::thread([this, &marked] {
      mark_main_thread();
      marked.set_value();
      g_main_loop_run(loop_);
    });
    ready.wait();
  }
  ~MainLoopThread() {
    // Quit from inside the loop, so a quit before the loop started to run is
    // not lost.
    post([loop = loop_] { g_main_loop_quit(loop); });
    thread_.join();
    g_main_loop_unref(loop_);
  }
  MainLoopThread(const MainLoopThread&) = delete;
  MainLoopThread& operator=(const MainLoopThread&) = delete;

  // Holds the loop up until the returned promise is set.
  std::shared_ptr<std::promise<void>> hold() {
    auto gate = std::make_shared<std::promise<void>>();
    std::promise<void> holding;
    auto held = holding.get_future();
    post([opened = gate->get_future().share(), holding = std::make_shared<std::promise<void>>(std::move(holding))] {
      holding->set_value();
      opened.wait();
    });
    held.wait();
    return gate;
  }

  // Returns once everything queued before has run: the loop runs idle work
  // of one priority in the order it was queued.
  void drain() { ASSERT_TRUE(invoke([] {}, std::chrono::minutes(1))); }

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

// Fills a frame that then returns, as a worker's request handler does.
std::optional<int> ask_and_leave(std::atomic<int>& runs, std::chrono::milliseconds bound) {
  int written_by_the_work = 0;
  auto answer = invoke(
      [&written_by_the_work, &runs] {
        written_by_the_work = 1;
        runs.fetch_add(1);
        return 5;
      },
      bound);
  if (answer) {
    EXPECT_EQ(written_by_the_work, 1);
  }
  return answer;
}

TEST(DispatchTest, WorkWhoseCallerGaveUpNeverRuns) {
  MainLoopThread main_loop;
  std::atomic<int> runs{0};
  std::optional<int> answer = 0;
  {
    auto gate = main_loop.hold();
    std::thread([&] { answer = ask_and_leave(runs, std::chrono::milliseconds(50)); }).join();
    gate->set_value();
  }
  main_loop.drain();
  EXPECT_FALSE(answer);
  EXPECT_EQ(runs.load(), 0);
}

TEST(DispatchTest, StartedWorkIsWaitedForPastTheBound) {
  MainLoopThread main_loop;
  std::optional<int> answer;
  bool finished = false;
  std::thread([&] {
    int written_by_the_work = 0;
    answer = invoke(
        [&written_by_the_work] {
          // Ten times the caller's bound: the caller's wait has run out by
          // the time this work finishes.
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          written_by_the_work = 3;
          return 9;
        },
        std::chrono::milliseconds(50));
    finished = written_by_the_work == 3;
  }).join();
  EXPECT_EQ(answer, 9);
  EXPECT_TRUE(finished);
}

// The loop starting a work and its caller giving up race on every call here:
// whichever wins, an answer comes exactly when the work ran.
TEST(DispatchTest, AnAnswerComesExactlyWhenTheWorkRan) {
  MainLoopThread main_loop;
  constexpr int kCalls = 2000;
  std::vector<std::atomic<int>> ran(kCalls);
  std::vector<char> answered(kCalls);  // not vector<bool>: each caller writes its own
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = t; i < kCalls; i += 4) {
        const auto answer = invoke(
            [&ran, i] {
              ran[i].fetch_add(1);
              return i;
            },
            std::chrono::milliseconds(i % 3));
        answered[i] = answer.has_value() ? 1 : 0;
        if (answer) {
          EXPECT_EQ(*answer, i);
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  main_loop.drain();
  int answers = 0;
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(ran[i].load(), answered[i] ? 1 : 0) << "call " << i;
    answers += answered[i] ? 1 : 0;
  }
  // Both outcomes occurred, or the race was not tried.
  EXPECT_GT(answers, 0);
  EXPECT_LT(answers, kCalls);
}

}  // namespace
}  // namespace velmor::shell
