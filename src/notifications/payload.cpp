/*
 * Turns a relay's raw notification texts into a checked payload by trimming outer white space and
 * refusing blanks, and escapes a body's markup characters for servers that read markup.
 */
#include "notifications/payload.hpp"

#include "base/unicode_trim.hpp"

namespace velmor::notifications {

Result<NotificationPayload> build_notification_payload(std::string_view title, std::string_view body,
                                                       const std::optional<std::string>& thread_id) {
  const std::string_view trimmed_title = trim_unicode_white_space(title);
  const std::string_view trimmed_body = trim_unicode_white_space(body);
  // The title is tested first, so a request whose title and body are both blank is refused for its
  // title.
  if (trimmed_title.empty()) return fail(std::string(kEmptyTitleRefusal));
  if (trimmed_body.empty()) return fail(std::string(kEmptyBodyRefusal));
  NotificationPayload payload{std::string(trimmed_title), std::string(trimmed_body), std::nullopt};
  if (thread_id) {
    if (const std::string_view trimmed = trim_unicode_white_space(*thread_id); !trimmed.empty()) {
      payload.thread_id = std::string(trimmed);
    }
  }
  return payload;
}

std::string escape_body_markup(std::string_view body) {
  std::string out;
  // Reserving the input size covers a body with nothing to escape; each escaped character grows
  // the output, e.g. "a<b" (three bytes) becomes "a&lt;b" (six bytes).
  out.reserve(body.size());
  for (const char c : body) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace velmor::notifications
