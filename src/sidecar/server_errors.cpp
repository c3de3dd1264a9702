/*
 * Builds the texts of the relay-failure dialogs and limits how often an error dialog appears. A
 * raw error is trimmed, replaced by a fixed text when empty, or cut to 500 scalar values with an
 * ellipsis added. The installed-version text joins failures with "; " or names the updates it
 * abandoned. LAST hands out one cooldown instance shared process-wide, whose mutex serialises
 * claims.
 */
#include "sidecar/server_errors.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/unicode_trim.hpp"
#include "generated/app_config.hpp"

namespace velmor {
namespace {

constexpr std::size_t kMaxMessageScalars = 500;

// Byte length of the first `count` UTF-8 scalar values of `text` (or all of it).
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Lead bytes 0xC0–0xDF take 2 bytes, 0xE0–0xEF 3 and 0xF0–0xF7 4; stray continuation or
    // invalid bytes count as one 1-byte scalar.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // Clamped so a sequence cut short at the end never points past the text; e.g. "é" (0xC3 0xA9)
    // then "a" with count 1 gives 2.
    i = std::min(text.size(), i + length);
  }
  return i;
}

}  // namespace

std::string server_error_title() { return fmt::format("{} Server Error", config::kShortName); }

std::string format_server_error_message(std::string_view raw) {
  const std::string_view trimmed = trim_unicode_white_space(raw);
  if (trimmed.empty()) {
    return fmt::format("{} hit a server error with no further detail. Check the debug log for more.",
                       config::kShortName);
  }
  const std::size_t cut = prefix_bytes(trimmed, kMaxMessageScalars);
  // Text within the limit comes back whole, with no ellipsis.
  if (cut >= trimmed.size()) return std::string(trimmed);
  return std::string(trimmed.substr(0, cut)) + "\u2026";
}

std::string format_installed_version_message(const sidecar_overlay::InstalledVersionChoice& choice) {
  if (!choice.ok()) {
    return fmt::format("{} could not switch to the installed version: {}", config::kShortName,
                       fmt::join(choice.failures, "; "));
  }
  std::string parts;
  if (choice.sidecar) parts = "update " + *choice.sidecar;
  // With both set: "update A or interface update B".
  if (choice.ui) parts += (parts.empty() ? "" : " or ") + ("interface update " + *choice.ui);
  if (parts.empty()) return fmt::format("{} is already using the installed version.", config::kShortName);
  return fmt::format(
      "{} is now using the installed version. It will not use {} again; a newer update still installs as usual.",
      config::kShortName, parts);
}

bool ErrorDialogCooldown::try_claim(std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  // A clock set back behind the last dialog keeps suppressing until it has
  // passed that moment plus the window again.
  if (last_ && (now_ms > *last_ ? now_ms - *last_ : 0) < kWindowMs) return false;
  last_ = now_ms;
  return true;
}

namespace last_error_dialog_at {
ErrorDialogCooldown& LAST() {
  // A function-local static is initialised once, even under concurrent first calls.
  static ErrorDialogCooldown slot;
  return slot;
}
}  // namespace last_error_dialog_at

}  // namespace velmor
