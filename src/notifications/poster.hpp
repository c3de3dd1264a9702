// One worker thread that owns every call into the notification library, and
// a bounded wait for each notification handed to it.
//
// The library is not thread-safe and talks to the notification server with
// blocking D-Bus calls (up to 25 s when a server hangs). Its calls therefore
// stay off the main thread and on this one thread, which also runs the main
// context the library's D-Bus proxy delivers its signals to. A caller waits at
// most `answer_within` for an outcome; while an earlier notification is still
// with a server that stopped answering, further ones fail at once instead of
// queueing behind it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/result.hpp"
#include "notifications/payload.hpp"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace velmor::notifications {

inline constexpr std::chrono::milliseconds kAnswerWithin{5000};

class NotificationPoster {
 public:
  // Shows one notification on the worker thread; the error is the library's text.
  using Show = std::function<Status(const NotificationPayload&)>;

  NotificationPoster(Show show, std::chrono::milliseconds answer_within = kAnswerWithin);
  // Ends the worker after the notification it is showing, if any.
  ~NotificationPoster();
  NotificationPoster(const NotificationPoster&) = delete;
  NotificationPoster& operator=(const NotificationPoster&) = delete;

  // Shows `payload` on the worker and returns its outcome, or an error when
  // the worker is still busy or did not finish within the bound.
  Status post(NotificationPayload payload);

 private:
  Show show_;
  std::chrono::milliseconds answer_within_;
  std::atomic<bool> busy_{false};
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread worker_;
};

}  // namespace velmor::notifications
