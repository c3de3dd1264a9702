#include "notifications/libnotify_show.hpp"

#include <string>

#include <libnotify/notify.h>

namespace velmor::notifications {
namespace {

// Whether the server reads markup in bodies. When the server cannot be asked,
// the body is escaped all the same: showing an entity literally is better than
// letting relay text carry markup.
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  if (caps == nullptr) return true;
  bool markup = false;
  for (GList* cap = caps; cap != nullptr; cap = cap->next) {
    if (g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

Status show_with_libnotify(const NotificationPayload& payload) {
  // The shell's notification plugin initialises the library once, on the main
  // thread, before anything can ask for a notification.
  if (!notify_is_initted()) return fail("the notification library is not initialised");
  const std::string body = server_reads_body_markup() ? escape_body_markup(payload.body) : payload.body;
  NotifyNotification* notification = notify_notification_new(payload.title.c_str(), body.c_str(), nullptr);
  if (payload.thread_id) {
    notify_notification_set_hint(notification, "threadId", g_variant_new_string(payload.thread_id->c_str()));
  }
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (shown) return {};
  std::string text = error != nullptr ? error->message : "the notification server refused the notification";
  g_clear_error(&error);
  return fail(std::move(text));
}

}  // namespace velmor::notifications
