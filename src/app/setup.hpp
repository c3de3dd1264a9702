// The set-up hook and the run-event callback that run() gives the shell.
#pragma once

#include "shell/application.hpp"

namespace velmor {

// Runs once on the main thread when the main loop is ready: resolves the relay
// configuration, creates the shared state and starts every long-lived part.
void run_setup_hook(shell::Application& app);

// Receives the shell's run events.
void on_run_event(shell::Application& app, shell::RunEvent event);

}  // namespace velmor
