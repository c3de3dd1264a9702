#include "notifications/queue.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include "log/log.hpp"
#include "notifications/notifications.hpp"

namespace velmor::notifications {

NotificationQueue::NotificationQueue(Present present, std::size_t capacity) : present_(std::move(present)) {
  auto [sender, receiver] = make_channel<NotificationPayload>(capacity);
  sender_ = std::move(sender);
  worker_ = std::thread([this, receiver = std::move(receiver)]() mutable {
    // Named for the debugger and for ps: the one thread that talks to the
    // notification server (thread names hold 15 characters at most).
    pthread_setname_np(pthread_self(), "notify-queue");
    run(std::move(receiver));
  });
}

NotificationQueue::~NotificationQueue() {
  sender_.close();
  if (worker_.joinable()) worker_.join();
}

void NotificationQueue::push(NotificationPayload payload) {
  auto queued = sender_.try_send(std::move(payload));
  if (!queued && queued.error() == SendError::Full) dropped_.fetch_add(1);
}

// A burst ends when the worker has caught up: only then is its count known,
// so a flood gives one line, not one per notification that found no room.
void NotificationQueue::report_dropped() {
  if (const auto count = dropped_.exchange(0); count > 0) {
    log::warn(kLogTarget, fmt::format("Dropped {} notifications: the relay sent them faster than they could be shown",
                                      count));
  }
}

void NotificationQueue::run(Receiver<NotificationPayload> receiver) {
  while (true) {
    auto next = receiver.try_recv();
    if (!next && next.error() == RecvError::Timeout) {
      report_dropped();
      next = receiver.recv();
    }
    if (!next) break;  // closed and drained
    try {
      present_(*next);
    } catch (const std::exception& e) {
      log::error(kLogTarget, "Failed to present native notification",
                 {log::field("title", log::clip_for_log(next->title)), log::display("error", e.what())});
    }
  }
  report_dropped();
}

}  // namespace velmor::notifications
