// Who ends the program on SIGINT, SIGTERM and SIGHUP: the signal thread at
// once until the main loop takes the signals over, then the main loop (which
// stops the relay first), nobody while the last changes are saved, and the
// signal thread again when the loop hangs or they are given back. Each case ends its process, so each runs in a child
// process of its own.
#include "shell/termination_signals.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

#include "base/signal_mask.hpp"
#include "log/log.hpp"
#include "shell/dispatch.hpp"

namespace velmor::shell {
namespace {

// As the program does: blocked before the libraries load, since the web
// engine starts a thread of its own while it is loaded, and that thread would
// take a signal with its default action.
void block_before_libraries(int, char**, char**) { block_termination_signals(); }
__attribute__((section(".preinit_array"), used)) void (*const block_at_preinit)(int, char**, char**) =
    block_before_libraries;

void say(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// Log lines go to standard error, where the death tests match what the
// process said.
class StderrSink : public log::Sink {
 public:
  Result<std::size_t> write(std::string_view bytes) override {
    say(std::string(bytes).c_str());
    return bytes.size();
  }
};

TEST(TerminationSignalsDeathTest, BeforeTheMainLoopTakesThemEachSignalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          start_termination_signal_thread();
          ::kill(::getpid(), sig);
          std::this_thread::sleep_for(std::chrono::seconds(30));
          say("not ended");
          std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(TerminationSignalsDeathTest, TheMainLoopTakesThemUntilItGivesThemBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        start_termination_signal_thread();
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        std::promise<int> taken;
        std::thread main_loop([loop] {
          mark_main_thread();
          g_main_loop_run(loop);
        });
        {
          TerminationSignalWatch watch([&taken](int sig) {
            if (on_main_thread()) taken.set_value(sig);
          });
          ::kill(::getpid(), SIGHUP);
          auto handed = taken.get_future();
          if (handed.wait_for(std::chrono::seconds(30)) == std::future_status::ready && handed.get() == SIGHUP) {
            say("handed to the main loop;");
          }
        }
        ::kill(::getpid(), SIGINT);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        say("not ended");
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "^handed to the main loop;$");
}

// Nothing runs the main loop here: the first signal waits for it. A repeat
// soon after it waits too; one after the first has waited `hung_after` ends
// the process.
TEST(TerminationSignalsDeathTest, ARepeatEndsAProcessWhoseMainLoopHangsOnceTheFirstHasWaited) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        start_termination_signal_thread();
        mark_main_thread();
        TerminationSignalWatch watch([](int) { say("ran on a loop that hangs"); }, std::chrono::milliseconds(1500));
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(::getpid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        say("still here;");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        say("not ended");
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "^still here;$");
}

// Signals come in pairs (a closed terminal: its SIGHUP and the shell's; a
// service manager's SIGTERM and SIGHUP): both before the loop has run the
// first, and the loop still gets to stop the relay.
TEST(TerminationSignalsDeathTest, ASignalPairBeforeTheLoopRunsReachesTheLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        start_termination_signal_thread();
        std::promise<int> taken;
        TerminationSignalWatch watch([&taken](int sig) {
          if (on_main_thread()) taken.set_value(sig);
        });
        ::kill(::getpid(), SIGHUP);
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Only now does the loop run.
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        std::thread main_loop([loop] {
          mark_main_thread();
          g_main_loop_run(loop);
        });
        main_loop.detach();
        auto handed = taken.get_future();
        if (handed.wait_for(std::chrono::seconds(30)) == std::future_status::ready) say("handed to the main loop;");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "^handed to the main loop;$");
}

// Held after the loop has ended: signals wait for the last write, and end
// the process once the watch is gone.
TEST(TerminationSignalsDeathTest, HeldSignalsWaitUntilTheWatchIsGone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        start_termination_signal_thread();
        mark_main_thread();
        {
          TerminationSignalWatch watch([](int) { say("ran after the loop ended"); });
          end_main_loop(&watch);
          ::kill(::getpid(), SIGTERM);
          ::kill(::getpid(), SIGINT);
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          say("held;");
        }
        ::kill(::getpid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        say("not ended");
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "^held;$");
}

// The end of the loop holds the signals before it closes the loop: one that
// comes between the two steps waits for the last write like any later one,
// instead of finding no loop to post to.
TEST(TerminationSignalsDeathTest, ASignalAtTheEndOfTheLoopIsHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        start_termination_signal_thread();
        mark_main_thread();
        TerminationSignalWatch watch([](int) { say("ran after the loop ended"); });
        end_main_loop(&watch, [] {
          ::kill(::getpid(), SIGTERM);
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        });
        if (!post([] {})) say("closed;");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        say("held;");
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "^closed;held;$");
}

// Given back for good, the signals end the process with a fixed line on
// standard error and no log line: static destruction may have begun.
TEST(TerminationSignalsDeathTest, OnceReleasedASignalEndsTheProcessWithoutTheLogger) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::replace_for_tests(std::make_unique<StderrSink>(), *log::Filter::parse("trace"));
        start_termination_signal_thread();
        mark_main_thread();
        {
          TerminationSignalWatch watch([](int) { say("ran after the loop ended"); });
          end_main_loop(&watch);
        }
        release_termination_signals();
        say("released;");
        ::kill(::getpid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        say("not ended");
        std::exit(3);
      },
      ::testing::ExitedWithCode(0),
      "^released;Ending at once on a termination signal that came while the program was ending\n$");
}

}  // namespace
}  // namespace velmor::shell
