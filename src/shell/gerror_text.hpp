// The text of a GLib error, taking ownership of the error.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

namespace velmor::shell {

// `error`'s message (or `fallback` when there is no error or no message);
// the error is freed.
inline std::string take_error_text(GError* error, std::string_view fallback = "unknown error") {
  std::string text = error != nullptr && error->message != nullptr ? std::string(error->message) : std::string(fallback);
  g_clear_error(&error);
  return text;
}

}  // namespace velmor::shell
