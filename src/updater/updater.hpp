// Self-update: manual checks from the tray, scheduled checks in the
// background, the question, the download with progress in the tray icon, the
// signature check, the replacement of the running AppImage and the restart.
//
// At most one check runs at a time. A manual check reports every outcome in a
// dialog; a scheduled one only logs, except for the question and a failed
// installation.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sidecar/relay_runtime.hpp"

namespace velmor::shell {
class Application;
}

namespace velmor::updater {

enum class UpdateTrigger { Manual, Scheduled };

// True while a check runs, from the guard to its end (question, download and
// installation included).
extern std::atomic<bool> CHECK_IN_FLIGHT;

// Starts a manual check on a task of its own and returns at once. `relay` is
// stopped before the program restarts into a new version, so that the new
// process finds the relay's port free; it may be null (nothing to stop). When
// the new version then cannot be started, the relay is started and supervised
// again with `hooks`.
void check_for_updates(shell::Application& app, std::shared_ptr<sidecar::RelayShared> relay,
                       std::shared_ptr<const sidecar::RelayHooks> hooks);

// The scheduled checks: the first 60 seconds after the call (or after
// VELMOR_UPDATE_FIRST_CHECK_DELAY seconds when that setting is present), then
// one every 24 hours, start to start. Never returns: run it on a task of its
// own.
void start_periodic_update_checks(shell::Application& app, std::shared_ptr<sidecar::RelayShared> relay,
                                  std::shared_ptr<const sidecar::RelayHooks> hooks);

// The question asked when a newer version is offered.
std::string format_update_available_prompt(std::string_view current, std::string_view offered,
                                           const std::optional<std::string>& notes);

}  // namespace velmor::updater
