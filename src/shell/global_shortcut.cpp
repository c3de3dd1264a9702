#include "shell/global_shortcut.hpp"

#include <gtk/gtk.h>
#include <keybinder.h>

#include <sstream>

namespace velmor::shell {

Result<std::string> gtk_accelerator(const std::string& accelerator) {
  std::string out;
  std::string key;
  std::stringstream parts(accelerator);
  std::string part;
  while (std::getline(parts, part, '+')) {
    if (!key.empty()) return fail("invalid shortcut " + accelerator);
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control") {
      out += "<Primary>";
    } else if (part == "Shift") {
      out += "<Shift>";
    } else if (part == "Alt") {
      out += "<Alt>";
    } else if (part == "Super") {
      out += "<Super>";
    } else if (!part.empty()) {
      key = part;
    }
  }
  if (key.empty()) return fail("invalid shortcut " + accelerator);
  return out + key;
}

Status register_global_shortcut(const std::string& accelerator, std::function<void(ShortcutState)> handler) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") != 0) {
    return fail("global shortcuts are not supported on this display server");
  }
  auto accel = gtk_accelerator(accelerator);
  if (!accel) return std::unexpected(accel.error());
  // The grab reports presses only; the handler lives as long as the process.
  auto* stored = new std::function<void(ShortcutState)>(std::move(handler));
  const gboolean bound = keybinder_bind_full(
      accel->c_str(),
      +[](const char*, void* data) { (*static_cast<std::function<void(ShortcutState)>*>(data))(ShortcutState::Pressed); },
      stored, +[](void* data) { delete static_cast<std::function<void(ShortcutState)>*>(data); });
  if (!bound) {
    // Whether the library already released `stored` through the notify is
    // not documented for a failed bind; leaking one closure is the safe side.
    return fail("the shortcut " + accelerator + " is already taken by another program");
  }
  return {};
}

}  // namespace velmor::shell
