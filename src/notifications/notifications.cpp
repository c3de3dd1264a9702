#include "notifications/notifications.hpp"

#include "log/log.hpp"
#include "notifications/libnotify_show.hpp"
#include "notifications/queue.hpp"

namespace velmor::notifications {

void post_notification(NotificationPoster& poster, NotificationPayload payload) {
  // The relay chooses these texts and their length: the log gets them clipped.
  const std::string shown_title = log::clip_for_log(payload.title);
  const std::optional<std::string> shown_thread =
      payload.thread_id ? std::optional(log::clip_for_log(*payload.thread_id)) : std::nullopt;
  if (auto shown = poster.post(std::move(payload)); !shown) {
    log::error(kLogTarget, "Failed to present native notification",
               {log::field("title", shown_title), log::display("error", shown.error().text())});
    return;
  }
  log::info(kLogTarget, "Presented native notification",
            {log::field("title", shown_title), log::field("thread_id", shown_thread)});
}

void present_notification(NotificationPoster& poster, std::string_view title, std::string_view body,
                          const std::optional<std::string>& thread_id) {
  auto payload = build_notification_payload(title, body, thread_id);
  if (!payload) {
    log::error(kLogTarget, "NOTIFY_USER rejected: " + payload.error().text());
    return;
  }
  post_notification(poster, std::move(*payload));
}

void present_notification(std::string_view title, std::string_view body, const std::optional<std::string>& thread_id) {
  auto payload = build_notification_payload(title, body, thread_id);
  if (!payload) {
    log::error(kLogTarget, "NOTIFY_USER rejected: " + payload.error().text());
    return;
  }
  NotificationQueue* queue = nullptr;
  try {
    // Both live until the process ends: the poster's worker may still be
    // inside a D-Bus call that nothing can cut short, and the queue's worker
    // inside the poster.
    static NotificationQueue* const process_queue = new NotificationQueue([](const NotificationPayload& shown) {
      static NotificationPoster* const process_poster = new NotificationPoster(show_with_libnotify);
      post_notification(*process_poster, shown);
    });
    queue = process_queue;
  } catch (const std::exception& e) {
    // No thread for the worker; the next notification tries again.
    log::error(kLogTarget, "Failed to present native notification",
               {log::field("title", log::clip_for_log(payload->title)), log::display("error", e.what())});
    return;
  }
  queue->push(std::move(*payload));
}

}  // namespace velmor::notifications
