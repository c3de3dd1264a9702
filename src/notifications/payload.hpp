// What a relay's notification request becomes once it has been checked: the
// texts without their outer white space, never a blank title or body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmor::notifications {

struct NotificationPayload {
  std::string title;
  std::string body;
  // Absent when the request carried none or only white space.
  std::optional<std::string> thread_id;
  bool operator==(const NotificationPayload&) const = default;
};

inline constexpr std::string_view kEmptyTitleRefusal =
    "NOTIFY_USER event had an empty title \u2014 refusing to post a blank notification";
inline constexpr std::string_view kEmptyBodyRefusal =
    "NOTIFY_USER event had an empty body \u2014 refusing to post a blank notification";

// Trims Unicode white space from both ends of the three texts (inner white
// space and line breaks stay). Refuses a blank title first, then a blank body.
Result<NotificationPayload> build_notification_payload(std::string_view title, std::string_view body,
                                                       const std::optional<std::string>& thread_id);

// The body as plain text for a notification server that reads markup in
// bodies: &, < and > become entities, so that relay text cannot add links,
// images or formatting.
std::string escape_body_markup(std::string_view body);

}  // namespace velmor::notifications
