// Notifications handed over without waiting: a bounded queue in front of one
// worker that shows them in order. The relay's event loop must never wait for
// a notification server (a flood of them held every later event, a STATUS
// among them, for minutes); when the queue is full the newest are dropped, and
// one WARN per burst says how many.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

#include "base/bounded_channel.hpp"
#include "notifications/payload.hpp"

namespace velmor::notifications {

inline constexpr std::size_t kQueueCapacity = 64;

class NotificationQueue {
 public:
  // Shows one notification and logs its outcome; runs on the worker.
  using Present = std::function<void(const NotificationPayload&)>;

  explicit NotificationQueue(Present present, std::size_t capacity = kQueueCapacity);
  // Shows what is queued, then ends the worker.
  ~NotificationQueue();
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  // Queues `payload`, or drops it when the queue is full. Never waits.
  void push(NotificationPayload payload);

 private:
  void run(Receiver<NotificationPayload> receiver);
  void report_dropped();

  Present present_;
  Sender<NotificationPayload> sender_;
  // Dropped since the queue last ran empty: one burst.
  std::atomic<std::uint64_t> dropped_{0};
  std::thread worker_;
};

}  // namespace velmor::notifications
