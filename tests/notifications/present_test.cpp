// The worker that owns the notification library, its bound on every wait, and
// the log lines of each outcome. A recording show function stands in for the
// library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "notifications/notifications.hpp"
#include "support/log_capture.hpp"

namespace velmor::notifications {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using velmor::testing::LogCapture;

// Records what it was asked to show and on which thread; can be told to fail
// or to hang until released.
class FakeServer {
 public:
  // Records the payload and the calling thread before waiting, so a call that hangs still counts
  // as shown; it then blocks while hang_ is set and returns the stored failure, if any, after
  // release.
  Status show(const NotificationPayload& payload) {
    std::unique_lock lock(mutex_);
    shown_.push_back(payload);
    threads_.push_back(std::this_thread::get_id());
    released_.wait(lock, [this] { return !hang_; });
    if (failure_) return fail(*failure_);
    return {};
  }
  // The lambda captures this, so the FakeServer must outlive any poster built from it.
  NotificationPoster::Show as_show() {
    return [this](const NotificationPayload& payload) { return show(payload); };
  }
  void hang() {
    std::lock_guard lock(mutex_);
    hang_ = true;
  }
  // The flag is cleared under the lock and waiters are notified after it is dropped; the wait
  // predicate rechecks hang_, so a spurious wakeup does not end the hang.
  void release() {
    {
      std::lock_guard lock(mutex_);
      hang_ = false;
    }
    released_.notify_all();
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  // Returns copies under the lock because the poster's worker may still be appending.
  std::vector<NotificationPayload> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool hang_ = false;
  std::optional<std::string> failure_;
  std::vector<NotificationPayload> shown_;
  std::vector<std::thread::id> threads_;
};

// The second post carries the server's error text through unchanged, and both calls ran on one
// thread other than the test's, the poster's single worker.
TEST(NotificationPosterTest, ShowsEveryNotificationOnItsOneWorkerThread) {
  FakeServer server;
  NotificationPoster poster(server.as_show());
  EXPECT_TRUE(poster.post({"one", "body", std::nullopt}).has_value());
  server.fail_with("org.freedesktop.DBus.Error.ServiceUnknown: no server");
  auto second = poster.post({"two", "body", "t"});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "org.freedesktop.DBus.Error.ServiceUnknown: no server");

  const auto threads = server.threads();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(NotificationPosterTest, AServerThatHangsCostsOneBoundedWaitThenFailsAtOnceUntilItAnswers) {
  FakeServer server;
  // The 100 ms bound makes the first post fail after at least 100 ms while the worker stays stuck
  // in show().
  NotificationPoster poster(server.as_show(), 100ms);
  server.hang();

  auto started = std::chrono::steady_clock::now();
  auto first = poster.post({"one", "body", std::nullopt});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "the notification service did not answer within 100 ms");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

  // Nothing queues behind the hung one.
  auto second = poster.post({"two", "body", std::nullopt});
  // The second post fails at once instead of queuing: the titles checked below show "two" never
  // reached the server.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "the notification service is still busy with an earlier notification");

  server.release();
  // Once the server has answered the first one, notifications go through again.
  bool delivered = false;
  // Polls up to 600 times 10 ms, about six seconds, for the worker to finish the released call and
  // accept a new one.
  for (int i = 0; i < 600 && !delivered; ++i) {
    delivered = poster.post({"three", "body", std::nullopt}).has_value();
    if (!delivered) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(delivered);
  std::vector<std::string> titles;
  for (const auto& p : server.shown()) titles.push_back(p.title);
  EXPECT_THAT(titles, ElementsAre("one", "three"));
}

// Trims title, body and thread id before showing; a blank thread id becomes None, a blank title or
// body is rejected without calling show(), and a failing show() is logged as an error, so five
// calls give three payloads and five log lines.
TEST(PresentNotificationTest, LogsOneLinePerOutcome) {
  FakeServer server;
  NotificationPoster poster(server.as_show());
  LogCapture logs;

  present_notification(poster, "  Build \"7\" ready ", "done\n", std::optional<std::string>(" thread-1 "));
  present_notification(poster, "No thread", "body", std::optional<std::string>("   "));
  present_notification(poster, "   ", "", std::nullopt);
  present_notification(poster, "Title", " ", std::nullopt);
  server.fail_with("the server said no");
  present_notification(poster, "Refused", "body", std::nullopt);

  EXPECT_THAT(server.shown(), ElementsAre(NotificationPayload{"Build \"7\" ready", "done", "thread-1"},
                                          NotificationPayload{"No thread", "body", std::nullopt},
                                          NotificationPayload{"Refused", "body", std::nullopt}));
  // The title is logged quoted with its inner quotes escaped, and the thread id as Some(...) or
  // None.
  EXPECT_THAT(
      logs.lines(),
      ElementsAre(
          HasSubstr(" INFO velmor_lib::notifications: Presented native notification title=\"Build \\\"7\\\" ready\" "
                    "thread_id=Some(\"thread-1\")\n"),
          HasSubstr(" INFO velmor_lib::notifications: Presented native notification title=\"No thread\" "
                    "thread_id=None\n"),
          HasSubstr(" ERROR velmor_lib::notifications: NOTIFY_USER rejected: NOTIFY_USER event had an empty title — "
                    "refusing to post a blank notification\n"),
          HasSubstr(" ERROR velmor_lib::notifications: NOTIFY_USER rejected: NOTIFY_USER event had an empty body — "
                    "refusing to post a blank notification\n"),
          HasSubstr(" ERROR velmor_lib::notifications: Failed to present native notification title=\"Refused\" "
                    "error=the server said no\n")));
}

TEST(PresentNotificationTest, WithoutAnInitialisedLibraryTheFailureIsLoggedAndNothingBlocks) {
  // This test program never initialises libnotify, as a program without the
  // shell's notification plugin would not.
  LogCapture logs;
  // This overload uses the program's own poster, whose worker reports the failure asynchronously
  // after the call returns.
  present_notification("Title", "Body", std::nullopt);
  // Shown by the queue's worker, after the call has returned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls the captured log every 10 ms for up to 20 seconds, waiting for that worker's line.
  while (logs.lines().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr(" ERROR velmor_lib::notifications: Failed to present native "
                                                  "notification title=\"Title\" error=the notification library is not "
                                                  "initialised\n")));
}

}  // namespace
}  // namespace velmor::notifications
