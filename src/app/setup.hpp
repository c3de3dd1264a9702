// The set-up hook and the run-event callback that run() gives the shell.
#pragma once

#include <memory>

#include "shell/application.hpp"
#include "sidecar/relay_runtime.hpp"

namespace velmor {

// What the relay's loops reach of the desktop (dialogs, side-panel steps,
// window control, tray).
std::shared_ptr<const sidecar::RelayHooks> make_relay_hooks(shell::Application& app);

// Runs once on the main thread when the main loop is ready: resolves the relay
// configuration, creates the shared state and starts every long-lived part.
void run_setup_hook(shell::Application& app);

// Receives the shell's run events.
void on_run_event(shell::Application& app, shell::RunEvent event);

}  // namespace velmor
