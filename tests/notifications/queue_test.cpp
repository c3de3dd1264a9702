// The queue in front of the notification worker: pushes never wait, the
// worker shows what it took in order, and each burst of dropped notifications
// gives one WARN with its count.
#include "notifications/queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace velmor::notifications {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A present step that can be held: while held, the worker stays inside it.
class HeldPresenter {
 public:
  void present(const NotificationPayload& payload) {
    std::unique_lock lock(mutex_);
    inside_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    shown_.push_back(payload.title);
    inside_ = false;
    changed_.notify_all();
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void wait_inside() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return inside_; });
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool inside_ = false;
  std::vector<std::string> shown_;
};

NotificationPayload titled(std::string title) { return {std::move(title), "body", std::nullopt}; }

std::vector<std::string> warnings(const testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (line.find("WARN") != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(NotificationQueueTest, ShowsInOrderAndDropsTheNewestWithOneWarningPerBurst) {
  testing::LogCapture log;
  HeldPresenter presenter;
  std::vector<std::string> expected;
  {
    NotificationQueue queue([&presenter](const NotificationPayload& p) { presenter.present(p); }, 4);
    for (int burst = 0; burst < 2; ++burst) {
      presenter.hold();
      const std::string tag = "burst" + std::to_string(burst) + "-";
      queue.push(titled(tag + "0"));
      presenter.wait_inside();  // the worker holds the first one
      // Four fit in the queue; the six after them find it full. None of the
      // pushes waits for the held worker.
      for (int i = 1; i <= 10; ++i) queue.push(titled(tag + std::to_string(i)));
      for (int i = 0; i <= 4; ++i) expected.push_back(tag + std::to_string(i));
      presenter.release();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while ((presenter.shown().size() < expected.size() || warnings(log).size() < std::size_t(burst + 1)) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  EXPECT_EQ(presenter.shown(), expected);
  EXPECT_THAT(warnings(log),
              ElementsAre(HasSubstr("Dropped 6 notifications: the relay sent them faster than they could be shown"),
                          HasSubstr("Dropped 6 notifications: the relay sent them faster than they could be shown")));
}

TEST(NotificationQueueTest, WhatIsQueuedIsShownBeforeTheWorkerEnds) {
  testing::LogCapture log;
  HeldPresenter presenter;
  {
    NotificationQueue queue([&presenter](const NotificationPayload& p) { presenter.present(p); });
    for (const char* title : {"a", "b", "c"}) queue.push(titled(title));
  }
  EXPECT_THAT(presenter.shown(), ElementsAre("a", "b", "c"));
  EXPECT_TRUE(warnings(log).empty());
}

// libnotify is not thread-safe: every notification is shown on the queue's
// one worker, the "notify-queue" thread, never on a thread that pushed it.
TEST(NotificationQueueTest, EveryNotificationIsShownOnTheOneNamedWorker) {
  struct Shown {
    std::thread::id thread;
    std::string thread_name;
  };
  std::mutex mutex;
  std::vector<Shown> shown;
  std::vector<std::thread::id> pushers;
  {
    NotificationQueue queue([&](const NotificationPayload&) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mutex);
      shown.push_back({std::this_thread::get_id(), name});
    });
    auto push_some = [&queue] {
      for (int i = 0; i < 8; ++i) queue.push(titled("n" + std::to_string(i)));
    };
    std::thread other(push_some);
    pushers.push_back(other.get_id());
    pushers.push_back(std::this_thread::get_id());
    push_some();
    other.join();
  }  // the queue shows what it holds before it ends
  ASSERT_EQ(shown.size(), 16u);
  for (const Shown& s : shown) {
    EXPECT_EQ(s.thread, shown.front().thread);
    EXPECT_EQ(s.thread_name, "notify-queue");
    EXPECT_THAT(pushers, ::testing::Not(::testing::Contains(s.thread)));
  }
}

}  // namespace
}  // namespace velmor::notifications
