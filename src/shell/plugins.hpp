// The shell's plugins, registered by the program in a fixed order. A plugin
// prepares a native facility when the application is built; the facility
// itself is used through the shell's other headers.
#pragma once

#include "shell/application.hpp"

namespace velmor::shell::plugins {

Plugin process();          // spawning programs and opening URLs
Plugin updater();          // self-update
Plugin dialog();           // message dialogs
Plugin notification();     // desktop notifications (libnotify)
Plugin global_shortcut();  // global keyboard shortcuts (X11 only)
Plugin autostart();        // launch at login
Plugin deep_link();        // the program's URL scheme
Plugin single_instance();  // hands a second launch to the running program

}  // namespace velmor::shell::plugins
