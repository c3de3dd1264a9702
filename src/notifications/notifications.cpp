#include "notifications/notifications.hpp"

#include "base/unicode_trim.hpp"
#include "log/log.hpp"
#include "notifications/libnotify_show.hpp"

namespace velmor::notifications {

void present_notification(NotificationPoster& poster, std::string_view title, std::string_view body,
                          const std::optional<std::string>& thread_id) {
  auto payload = build_notification_payload(title, body, thread_id);
  if (!payload) {
    log::error(kLogTarget, "NOTIFY_USER rejected: " + payload.error().text());
    return;
  }
  const std::string shown_title = payload->title;
  const std::optional<std::string> shown_thread = payload->thread_id;
  if (auto shown = poster.post(std::move(*payload)); !shown) {
    log::error(kLogTarget, "Failed to present native notification",
               {log::field("title", shown_title), log::display("error", shown.error().text())});
    return;
  }
  log::info(kLogTarget, "Presented native notification",
            {log::field("title", shown_title), log::field("thread_id", shown_thread)});
}

void present_notification(std::string_view title, std::string_view body, const std::optional<std::string>& thread_id) {
  NotificationPoster* poster = nullptr;
  try {
    // Lives until the process ends: its worker may still be inside a D-Bus
    // call that nothing can cut short.
    static NotificationPoster* const process_poster = new NotificationPoster(show_with_libnotify);
    poster = process_poster;
  } catch (const std::exception& e) {
    // No thread for the worker; the next notification tries again.
    log::error(kLogTarget, "Failed to present native notification",
               {log::field("title", std::string(trim_unicode_white_space(title))), log::display("error", e.what())});
    return;
  }
  present_notification(*poster, title, body, thread_id);
}

}  // namespace velmor::notifications
