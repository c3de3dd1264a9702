// Keeping the machine awake: one systemd-logind inhibitor lock (what "sleep",
// mode "block") taken over the system bus and held through the file
// descriptor logind returns. The lock lasts exactly as long as that
// descriptor is open, so the process-wide slot holding it is the live state.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/result.hpp"

namespace velmor::power {

// How long the Inhibit call may take before it counts as failed. The take
// runs on the main thread at start-up and holds the slot that every tray menu
// rebuild reads, so a stuck logind must not stall the desktop.
inline constexpr std::chrono::milliseconds kInhibitTimeout{3000};

// Takes the inhibitor unless one is held already (then nothing is sent).
// Blocks until logind answers. Errors: "Failed to connect to system D-Bus: {}",
// "Failed to create login1 proxy: {}", "Failed to acquire sleep inhibitor: {}".
// Logs nothing; callers log the text inside their own messages.
Status enable_sleep_prevention();

// Releases the inhibitor when one is held (closes the descriptor, then the
// connection). Cannot fail.
void disable_sleep_prevention();

// True while an inhibitor is held. Waits while a take is in flight.
bool is_sleep_prevention_active();

// At start-up: takes the inhibitor when the stored Home Hub mode is on and
// Prevent System Sleep is set; a failure is a WARN
// "Failed to re-acquire sleep prevention on startup: {}".
void apply_persisted_settings_on_startup();

// The same decision against an explicit data root, for tests.
void apply_persisted_settings_on_startup(const std::filesystem::path& data_root);

}  // namespace velmor::power
