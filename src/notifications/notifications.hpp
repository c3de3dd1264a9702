// Desktop notifications the relay asks for. Every refused request becomes a
// log line; accepted ones are shown in order by a worker behind a bounded
// queue, so that the relay's event loop never waits for them (a flood beyond
// the queue is dropped with a WARN). Nothing is grouped or remembered, and
// the relay is told nothing back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "notifications/payload.hpp"
#include "notifications/poster.hpp"

namespace velmor::notifications {

inline constexpr std::string_view kLogTarget = "velmor_lib::notifications";

// Builds the payload and shows it through `poster`, logging the outcome:
// ERROR "NOTIFY_USER rejected: {}", INFO "Presented native notification"
// (title, thread_id) or ERROR "Failed to present native notification"
// (title, error). Returns once the server accepted or refused it, or the
// poster's bound passed.
void present_notification(NotificationPoster& poster, std::string_view title, std::string_view body,
                          const std::optional<std::string>& thread_id);

// Shows an accepted payload through `poster` and logs the outcome as above.
void post_notification(NotificationPoster& poster, NotificationPayload payload);

// Checks the request at once (the refusal is logged here) and hands an
// accepted one to the process's queue in front of its libnotify worker, both
// started on first use. Returns without waiting for the notification.
void present_notification(std::string_view title, std::string_view body, const std::optional<std::string>& thread_id);

}  // namespace velmor::notifications
