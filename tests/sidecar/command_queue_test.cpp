// The relay's command queue on its own, with the test as its writer: what a
// bound in bytes admits, that nothing waits, that every hook runs once and
// only once its line is written (or the command is dropped), and what is said
// about a pause and a stop.
#include "sidecar/command_queue.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace velmor::sidecar {
namespace {

using ::testing::ElementsAre;
using velmor::testing::LogCapture;

// A small command whose tab id tells entries apart when they come back out of the queue.
ipc::IpcCommand closed_tab(std::string id) { return ipc::IpcCommand::BrowserTabClosed{.tab_id = std::move(id)}; }
// An eval result sized by its payload, for commands near or past a bound.
ipc::IpcCommand result_of(std::size_t size) {
  return ipc::IpcCommand::BrowserEvalResult{.request_id = "r", .tab_id = "1", .result = std::string(size, 'x')};
}

// Any entry that is not a tab-closed command, such as an eval result or a Stop, shows as "?".
std::string tab_of(const CommandQueue::Entry& entry) {
  const auto* closed = entry.command.get_if<ipc::IpcCommand::BrowserTabClosed>();
  return closed ? closed->tab_id : std::string("?");
}

// What the writer would write: the tab ids of everything waiting, in order.
std::vector<std::string> write_all(CommandQueue& queue) {
  std::vector<std::string> out;
  // Drains only while counted bytes wait. Entries pushed with Room::Reserved do not count toward
  // bytes_waiting, so they can be left behind. Each entry goes back through written so that its
  // hook runs.
  while (queue.bytes_waiting() > 0) {
    auto entry = queue.next();
    if (!entry) break;
    out.push_back(tab_of(*entry));
    queue.written(std::move(*entry));
  }
  return out;
}

TEST(CommandQueue, ABoundedCommandCountsItsLineAndItsRecord) {
  const ipc::IpcCommand command = closed_tab("7");
  // The count is the serialized line, one byte more for its end, and a fixed per-record overhead.
  // A 3 MiB result is counted the same way, with no cap.
  EXPECT_EQ(queued_bytes(command), ipc::serialize_command(command).size() + 1 + kQueuedCommandOverhead);
  const ipc::IpcCommand large = result_of(3 << 20);
  EXPECT_EQ(queued_bytes(large), ipc::serialize_command(large).size() + 1 + kQueuedCommandOverhead);
}

TEST(CommandQueue, TheBoundIsHitExactly) {
  const std::size_t each = queued_bytes(closed_tab("a"));
  struct Case {
    std::size_t bound;
    std::size_t fit;  // commands of `each` bytes that fit
  };
  // With five equal commands: a bound of exactly three sizes takes three, one byte less takes two,
  // one byte more still takes three, and a bound of one size takes one.
  for (const Case& c : {Case{3 * each, 3}, Case{3 * each - 1, 2}, Case{3 * each + 1, 3}, Case{each, 1}}) {
    SCOPED_TRACE(c.bound);
    LogCapture logs;
    CommandQueue queue(c.bound);
    std::size_t taken = 0;
    for (int i = 0; i < 5; ++i) {
      auto pushed = queue.push(closed_tab(std::string(1, static_cast<char>('a' + i))));
      if (pushed) {
        ++taken;
      } else {
        EXPECT_EQ(pushed.error(), QueueRefusal::Full);
      }
    }
    EXPECT_EQ(taken, c.fit);
    EXPECT_EQ(queue.bytes_waiting(), c.fit * each);
    // What fit is written in order; the drops are said once the queue is empty.
    EXPECT_EQ(write_all(queue).size(), c.fit);
    // The warning comes once, after the queue has emptied, and counts all drops: for the bound 3 *
    // each - 1 it says 3 commands.
    EXPECT_EQ(logs.count(fmt::format("WARN velmor_lib::sidecar: Dropped {} commands for the sidecar while it was "
                                     "not reading: they did not fit the {} bytes that may wait for it",
                                     5 - c.fit, c.bound)),
              1u)
        << logs.all();
  }
}

TEST(CommandQueue, ReservedCommandsAreAlwaysTakenAndKeepTheirOrder) {
  LogCapture logs;
  const std::size_t each = queued_bytes(closed_tab("a"));
  CommandQueue queue(each);
  ASSERT_TRUE(queue.push(closed_tab("a")));
  EXPECT_EQ(queue.push(closed_tab("b")).error(), QueueRefusal::Full);
  // A result's bytes are bounded by its own room: never dropped, never counted here.
  ASSERT_TRUE(queue.push(result_of(1 << 20), {}, Room::Reserved));
  // The 1 MiB reserved result leaves the counted bytes at the one ordinary command.
  EXPECT_EQ(queue.bytes_waiting(), each);
  ASSERT_TRUE(queue.push(closed_tab("c"), {}, Room::Reserved));
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto entry = queue.next();
    ASSERT_TRUE(entry);
    order.push_back(entry->command.get_if<ipc::IpcCommand::BrowserEvalResult>() ? "result" : tab_of(*entry));
    queue.written(std::move(*entry));
  }
  // Reserved commands go in line behind what already waits, not ahead of it.
  EXPECT_THAT(order, ElementsAre("a", "result", "c"));
}

TEST(CommandQueue, ACommandLargerThanTheBoundGoesAloneOnly) {
  CommandQueue queue(1024);
  // An empty queue takes one command even past the bound, 4096 bytes against 1024, but nothing may
  // join it. Once that command is written, a small command fits while another 4096-byte one does
  // not.
  ASSERT_TRUE(queue.push(result_of(4096)));
  EXPECT_EQ(queue.push(closed_tab("a")).error(), QueueRefusal::Full);
  auto entry = queue.next();
  ASSERT_TRUE(entry);
  queue.written(std::move(*entry));
  ASSERT_TRUE(queue.push(closed_tab("b")));
  EXPECT_EQ(queue.push(result_of(4096)).error(), QueueRefusal::Full);
}

TEST(CommandQueue, AHookRunsOnceItsLineIsWrittenAndNotBefore) {
  CommandQueue queue(kCommandQueueBytes);
  int written = 0;
  ASSERT_TRUE(queue.push(result_of(100), [&written] { ++written; }, Room::Reserved));
  auto entry = queue.next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(written, 0) << "taken by the writer is not written";
  queue.written(std::move(*entry));
  EXPECT_EQ(written, 1);
}

TEST(CommandQueue, EveryHookRunsOnceWhateverBecomesOfItsCommand) {
  const std::size_t each = queued_bytes(closed_tab("a"));
  struct Case {
    const char* name;
    std::function<void(CommandQueue&)> act;
  };
  const std::vector<Case> cases = {
      {"left when the queue closes", [](CommandQueue& q) { q.close(); }},
      {"the pipe refused it", [](CommandQueue& q) {
         auto entry = q.next();
         q.write_failed(std::move(*entry), "Broken pipe (os error 32)");
       }},
      {"written", [](CommandQueue& q) {
         while (q.bytes_waiting() > 0) q.written(std::move(*q.next()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // Room for exactly two: "a" and "b" are taken, and "c" is refused, its hook running on the
    // spot.
    CommandQueue queue(2 * each);
    int runs = 0;
    auto hook = [&runs] { ++runs; };
    ASSERT_TRUE(queue.push(closed_tab("a"), hook));
    ASSERT_TRUE(queue.push(closed_tab("b"), hook));
    EXPECT_FALSE(queue.push(closed_tab("c"), hook));
    EXPECT_EQ(runs, 1) << "a refused command's hook runs at once";
    // Each course must run the two remaining hooks: close for both waiting entries, a failed write
    // (which also closes the queue) for both, or writing each.
    c.act(queue);
    EXPECT_EQ(runs, 3);
    queue.close();
    EXPECT_EQ(runs, 3) << "a hook ran twice";
  }
}

TEST(CommandQueue, AFailedWriteIsAnErrorAndClosesTheQueue) {
  LogCapture logs;
  CommandQueue queue(kCommandQueueBytes);
  ASSERT_TRUE(queue.push(closed_tab("a")));
  queue.write_failed(std::move(*queue.next()), "Broken pipe (os error 32)");
  // The failure is logged as an error once and closes the queue: later pushes are refused as
  // Closed, and next has nothing.
  EXPECT_EQ(logs.count("ERROR velmor_lib::sidecar: Failed to write to sidecar stdin: Broken pipe (os error 32)"), 1u);
  EXPECT_EQ(queue.push(closed_tab("b")).error(), QueueRefusal::Closed);
  EXPECT_FALSE(queue.next());
  // No stop was begun, so the stop notice is not logged.
  EXPECT_EQ(logs.count("being stopped"), 0u);
}

TEST(CommandQueue, AStopIsSaidOnceAndIsNoError) {
  // (the stop's course, whether its one line is said)
  struct Case {
    const char* name;
    std::function<void(CommandQueue&)> course;
    bool said;
  };
  const std::vector<Case> cases = {
      // The relay read everything, STOP included: nothing to say.
      {"read to the end", [](CommandQueue& q) {
         while (auto entry = q.next()) {
           // Stop is recognised after its line is written, so the relay has been handed everything
           // before the queue closes.
           const bool stop = entry->command.get_if<ipc::IpcCommand::Stop>() != nullptr;
           q.written(std::move(*entry));
           if (stop) break;
         }
         q.close();
       }, false},
      {"killed while a line was written", [](CommandQueue& q) {
         q.write_failed(std::move(*q.next()), "Broken pipe (os error 32)");
       }, true},
      {"let go with lines unwritten", [](CommandQueue& q) { q.close(); }, true},
      {"a send while it stops", [](CommandQueue& q) {
         // Every push after begin_stop is refused as Stopping, even once the queue has closed, yet
         // the notice is logged only once.
         EXPECT_EQ(q.push(closed_tab("late")).error(), QueueRefusal::Stopping);
         EXPECT_EQ(q.push(closed_tab("later")).error(), QueueRefusal::Stopping);
         q.close();
         EXPECT_EQ(q.push(closed_tab("after")).error(), QueueRefusal::Stopping);
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    CommandQueue queue(kCommandQueueBytes);
    ASSERT_TRUE(queue.push(closed_tab("a")));
    queue.begin_stop();
    c.course(queue);
    EXPECT_EQ(logs.count("INFO velmor_lib::sidecar: The sidecar is being stopped: commands for it are no longer sent"),
              c.said ? 1u : 0u)
        << logs.all();
    // However the stop goes, it is never logged as an error, unlike a failed write with no stop
    // begun.
    EXPECT_EQ(logs.count("ERROR"), 0u) << logs.all();
  }
}

TEST(CommandQueue, StopGoesBehindWhatWaitsAndNotOnAClosedQueue) {
  CommandQueue queue(kCommandQueueBytes);
  ASSERT_TRUE(queue.push(closed_tab("a")));
  queue.begin_stop();
  auto first = queue.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(tab_of(*first), "a");
  queue.written(std::move(*first));
  auto second = queue.next();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->command.get_if<ipc::IpcCommand::Stop>());

  // A relay already gone is not running, not stopping.
  CommandQueue gone(kCommandQueueBytes);
  gone.close();
  // On a closed queue begin_stop adds nothing, and a push is refused as Closed rather than
  // Stopping.
  gone.begin_stop();
  EXPECT_FALSE(gone.next());
  EXPECT_EQ(gone.push(closed_tab("b")).error(), QueueRefusal::Closed);
}

TEST(CommandQueue, APauseEndsOnlyWhenNothingWaitsAndEachPauseIsSaidOnce) {
  LogCapture logs;
  const std::size_t each = queued_bytes(closed_tab("a"));
  // Room for two commands: each fill takes "a" and "b" and then drops the given number.
  CommandQueue queue(2 * each);
  auto fill = [&queue](int drops) {
    ASSERT_TRUE(queue.push(closed_tab("a")));
    ASSERT_TRUE(queue.push(closed_tab("b")));
    for (int i = 0; i < drops; ++i) EXPECT_FALSE(queue.push(closed_tab("x")));
  };
  fill(4);
  // One line written of two: the relay reads, but has not caught up.
  queue.written(std::move(*queue.next()));
  ASSERT_TRUE(queue.push(closed_tab("y")));  // room for one again: taken
  EXPECT_EQ(logs.count("Dropped"), 0u);
  EXPECT_EQ(write_all(queue).size(), 2u);
  // Once b and y are written the queue is empty, and the four drops are reported in one line.
  EXPECT_EQ(logs.count("Dropped 4 commands"), 1u) << logs.all();
  // A second pause has its own line; a pause without drops none.
  fill(2);
  write_all(queue);
  fill(0);
  write_all(queue);
  // The second pause reports its own two drops, and the pause with none adds no line, so there are
  // two Dropped lines in all.
  EXPECT_EQ(logs.count("Dropped 2 commands"), 1u) << logs.all();
  EXPECT_EQ(logs.count("Dropped"), 2u);
  // A pause that never ends is said when the queue closes.
  fill(3);
  queue.close();
  // A pause still open when the queue closes is reported at the close.
  EXPECT_EQ(logs.count("Dropped 3 commands"), 1u) << logs.all();
}

}  // namespace
}  // namespace velmor::sidecar
