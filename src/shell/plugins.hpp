// The shell's plugins, registered by the program in a fixed order. A plugin
// prepares a native facility when the application is built; the facility
// itself is used through the shell's other headers.
#pragma once

#include <string>
#include <vector>

#include "shell/application.hpp"

namespace velmor::shell::plugins {

Plugin process();          // spawning programs and opening URLs
Plugin updater();          // self-update
Plugin dialog();           // message dialogs
Plugin notification();     // desktop notifications (libnotify)
Plugin global_shortcut();  // global keyboard shortcuts (X11 only)
Plugin autostart();        // launch at login
// The program's URL scheme: links on the command line it was started with are
// kept for the program's listener (see shell/deep_link.hpp).
Plugin deep_link(std::vector<std::string> launch_args);
// Hands a second launch to the running program, whose `on_second_launch`
// receives it; `launch_args` is this process's command line.
Plugin single_instance(SecondLaunchHandler on_second_launch, std::vector<std::string> launch_args);

}  // namespace velmor::shell::plugins
