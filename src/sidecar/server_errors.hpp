// Texts and timing of the dialogs that tell the user about relay failures.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "overlay/overlay_spawn.hpp"

namespace velmor {

// "Velmor Server Error": the title of every server-error dialog.
std::string server_error_title();

// The dialog text for a raw relay error: trimmed of Unicode white space, a
// fixed text when nothing is left, cut to 500 characters (scalar values) plus
// "…" when longer.
std::string format_server_error_message(std::string_view raw);

// The text of the dialog after "use the installed version". A choice that
// could not be carried out says so instead of claiming success.
std::string format_installed_version_message(const sidecar_overlay::InstalledVersionChoice& choice);

// One server-error dialog per 30 s for relay ERROR events, process-wide,
// measured on the wall clock in milliseconds since the Unix epoch.
class ErrorDialogCooldown {
 public:
  static constexpr std::uint64_t kWindowMs = 30'000;
  // True (and the time recorded) when a dialog may be shown now.
  bool try_claim(std::uint64_t now_ms);

 private:
  std::mutex mutex_;
  std::optional<std::uint64_t> last_;
};

namespace last_error_dialog_at {
ErrorDialogCooldown& LAST();
}  // namespace last_error_dialog_at

}  // namespace velmor
