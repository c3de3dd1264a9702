// Desktop notifications the relay asks for. Every accepted request becomes
// exactly one notification and every refused one a log line; nothing is
// queued, grouped or remembered, and the relay is told nothing back.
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

// The same through the process's libnotify worker, started on first use.
void present_notification(std::string_view title, std::string_view body, const std::optional<std::string>& thread_id);

}  // namespace velmor::notifications
