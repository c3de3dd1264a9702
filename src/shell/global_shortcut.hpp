// System-wide keyboard shortcuts (X11 key grabs; Wayland offers none).
#pragma once

#include <functional>
#include <string>

#include "base/result.hpp"

namespace velmor::shell {

enum class ShortcutState { Pressed, Released };

// Registers `accelerator` ("CmdOrCtrl+Shift+P" style) for the life of the
// process; `handler` runs on the main thread. Main thread only.
Status register_global_shortcut(const std::string& accelerator, std::function<void(ShortcutState)> handler);

// "CmdOrCtrl+Shift+P" in GTK's accelerator syntax ("<Primary><Shift>P").
Result<std::string> gtk_accelerator(const std::string& accelerator);

}  // namespace velmor::shell
