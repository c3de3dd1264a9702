/*
 * Tests a bounded channel with many senders and one receiver: make_channel returns a sender and a
 * receiver that share one queue, and senders can be copied. Blocking send and recv wait for room
 * or a value, the try_ variants return at once, and the deadline variants give up with Full or
 * Timeout. Senders see Closed once the receiver is gone or closed. The receiver sees Closed only
 * after the queue is drained and no sender holds it open.
 */
#include "base/bounded_channel.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bound for "this wait returned at all", never a timing claim.
constexpr auto kNoHang = 30s;

TEST(BoundedChannel, KeepsOrderAndRefusesBeyondCapacity) {
  // With capacity 3, three sends succeed and the fourth try_send fails with Full as an error value
  // instead of blocking.
  auto [tx, rx] = make_channel<int>(3);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  ASSERT_TRUE(tx.send(3));
  auto full = tx.try_send(4);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), SendError::Full);

  EXPECT_EQ(rx.recv().value(), 1);
  ASSERT_TRUE(tx.try_send(4));  // one slot freed
  EXPECT_EQ(rx.recv().value(), 2);
  EXPECT_EQ(rx.recv().value(), 3);
  EXPECT_EQ(rx.recv().value(), 4);
  // An empty but open channel makes try_recv report Timeout, not Closed.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Timeout);
}

TEST(BoundedChannel, ZeroCapacityHoldsOne) {
  // Capacity 0 still queues one value instead of making every send fail.
  auto [tx, rx] = make_channel<int>(0);
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(tx.try_send(2).error(), SendError::Full);
}

TEST(BoundedChannel, RecvDeadlineOnEmptyChannelTimesOut) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(rx.recv(Clock::now() - 1s).error(), RecvError::Timeout);
  EXPECT_EQ(rx.recv(Clock::now() + 20ms).error(), RecvError::Timeout);
  // A queued value is returned even when the deadline has already passed.
  ASSERT_TRUE(tx.send(7));
  // The deadline only limits waiting: a value already queued is returned without checking the
  // time.
  EXPECT_EQ(rx.recv(Clock::now() - 1s).value(), 7);
}

TEST(BoundedChannel, ReceiverDrainsAfterLastSenderIsGone) {
  auto [tx, rx] = make_channel<std::string>(4);
  Sender<std::string> second = tx;
  ASSERT_TRUE(tx.send("a"));
  ASSERT_TRUE(second.send("b"));
  tx.reset();
  // Resetting one copy leaves the channel open while another sender exists.
  EXPECT_EQ(rx.try_recv().value(), "a");  // one sender still holds it open
  ASSERT_TRUE(second.send("c"));
  second.reset();
  EXPECT_EQ(rx.recv().value(), "b");
  EXPECT_EQ(rx.recv().value(), "c");
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
  // Once closed and drained, even a long deadline returns Closed at once.
  EXPECT_EQ(rx.recv(Clock::now() + 1h).error(), RecvError::Closed);
}

TEST(BoundedChannel, DroppedReceiverFailsEverySend) {
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(2).error(), SendError::Closed);
  EXPECT_EQ(tx.try_send(2).error(), SendError::Closed);
  EXPECT_EQ(tx.send_until(2, Clock::now() + 1h).error(), SendError::Closed);
}

TEST(BoundedChannel, DroppedReceiverDestroysQueuedValues) {
  auto tracked = std::make_shared<int>(0);
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(2);
  ASSERT_TRUE(tx.send(tracked));
  EXPECT_EQ(tracked.use_count(), 2);
  { auto gone = std::move(rx); }
  // use_count drops back to 1, so the queued copy was destroyed along with the receiver.
  EXPECT_EQ(tracked.use_count(), 1);
}

TEST(BoundedChannel, DroppingReceiverWakesBlockedSender) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  auto blocked = std::async(std::launch::async, [&tx] { return tx.send(2); });
  // The 50 ms check only confirms that the sender is blocked before the receiver goes away.
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);  // really waiting for room
  { auto gone = std::move(rx); }
  ASSERT_EQ(blocked.wait_for(kNoHang), std::future_status::ready);
  EXPECT_EQ(blocked.get().error(), SendError::Closed);
}

TEST(BoundedChannel, CloseWakesBlockedReceiverAndSender) {
  {
    auto [tx, rx] = make_channel<int>(1);
    auto waiting = std::async(std::launch::async, [&rx] { return rx.recv(); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    tx.close();
    ASSERT_EQ(waiting.wait_for(kNoHang), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), RecvError::Closed);
  }
  {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.send(1));
    auto waiting = std::async(std::launch::async, [&tx] { return tx.send(2); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    rx.close();
    ASSERT_EQ(waiting.wait_for(kNoHang), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), SendError::Closed);
    // Closing from the receiver side refuses new sends but leaves queued values readable; Closed
    // comes only once they are gone.
    EXPECT_EQ(rx.recv().value(), 1);  // closing keeps what was queued
    EXPECT_EQ(rx.recv().error(), RecvError::Closed);
  }
}

TEST(BoundedChannel, SendUntilWaitsForRoomOrGivesUp) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  // The queue is full, so send_until gives up with Full once its 20 ms pass.
  EXPECT_EQ(tx.send_until(2, Clock::now() + 20ms).error(), SendError::Full);

  auto waiting = std::async(std::launch::async, [&tx] { return tx.send_until(3, Clock::now() + kNoHang); });
  EXPECT_EQ(rx.recv().value(), 1);
  ASSERT_EQ(waiting.wait_for(kNoHang), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(rx.recv().value(), 3);
}

TEST(BoundedChannel, ManyProducersDeliverEverythingInTheirOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  auto [tx, rx] = make_channel<std::pair<int, int>>(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, sender = tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send({p, i}));
    });
  }
  // Without this reset the main sender would keep the channel open, and the receive loop would
  // wait forever after the producers finish.
  tx.reset();  // the producers hold the only senders now

  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (auto item = rx.recv()) {
    // Order is checked only per producer, since values from different threads interleave freely.
    EXPECT_EQ(item->second, next[item->first]++);
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, kProducers * kEach);
}

}  // namespace
}  // namespace velmor
