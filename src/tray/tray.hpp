// The tray icon `main`: its set-up, the whole-menu rebuild from ServerState,
// the menu's actions and the status poll's start.
#pragma once

#include <memory>
#include <string>

#include "sidecar/relay_runtime.hpp"

namespace velmor::shell {
class Application;
}

namespace velmor::tray {

inline constexpr const char* kTrayIconId = "main";

// Creates the icon (image for the desktop's scheme, tooltip "Velmor", the
// menu handler), re-applies the persisted Home Hub sleep prevention and
// attaches the first menu. Main thread. Ends start-up with "failed to build
// tray icon" when the icon cannot be created.
void setup_tray(shell::Application& app, const std::shared_ptr<sidecar::RelayShared>& state,
                std::shared_ptr<const sidecar::RelayHooks> hooks);

// Builds the whole menu afresh from a copy of ServerState and the local facts,
// attaches it to `main` and sets the image. Does nothing without the icon.
// Callable from any thread: it blocks for the local queries, and the steps
// that need the application (the panel's visibility, the menu) run on the
// main thread, never after the main loop has ended.
void rebuild_tray_menu(shell::Application& app, sidecar::RelayShared& state);

// Carries out the clicked item `id`; main thread. Items without an action do
// nothing.
void handle_tray_menu_event(shell::Application& app, const std::shared_ptr<sidecar::RelayShared>& state,
                            const std::shared_ptr<const sidecar::RelayHooks>& hooks, const std::string& id);

// Starts the status poll on a thread of its own for the life of the process.
void start_status_poll(shell::Application& app, const std::shared_ptr<sidecar::RelayShared>& state);

// A non-blocking information dialog with one OK button.
void show_info_dialog(shell::Application& app, const std::string& title, const std::string& message);

}  // namespace velmor::tray
