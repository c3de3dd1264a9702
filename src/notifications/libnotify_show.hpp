// Showing a notification through libnotify. Call only on the thread of a
// NotificationPoster: libnotify is not thread-safe.
#pragma once

#include "base/result.hpp"
#include "notifications/payload.hpp"

namespace velmor::notifications {

// Posts the payload to the desktop's notification server: the title as the
// summary, the body as plain text, the thread id as the hint "threadId".
// Succeeds once the server has accepted it.
Status show_with_libnotify(const NotificationPayload& payload);

}  // namespace velmor::notifications
