// Tray icons: a StatusNotifierItem with a dbusmenu menu (libayatana-appindicator),
// found by an id. Every operation may be called from any thread: the work is
// carried to the main thread, and the setters return without waiting for it.
// When the desktop has no StatusNotifierWatcher there is no icon (the
// library's XEmbed fallback is switched off); the program runs on either way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velmor::shell {

// One element of a tray menu. Submenus hold their items in `children`;
// separators use no other field.
struct TrayMenuItem {
  enum class Kind { Item, Check, Submenu, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;  // shown as it is: no mnemonic, no markup
  bool enabled = true;
  bool checked = false;  // check items only
  std::vector<TrayMenuItem> children;
  bool operator==(const TrayMenuItem&) const = default;

  static TrayMenuItem item(std::string id, std::string label, bool enabled = true);
  static TrayMenuItem check(std::string id, std::string label, bool enabled, bool checked);
  static TrayMenuItem submenu(std::string id, std::string label, std::vector<TrayMenuItem> children,
                              bool enabled = true);
  static TrayMenuItem separator();
};

using TrayMenu = std::vector<TrayMenuItem>;

// Called on the main thread with the id of the clicked item.
using TrayMenuHandler = std::function<void(const std::string& id)>;

// The StatusNotifierItem of this library has no tooltip of its own: panels
// show its title on hover. The tooltip is therefore shown as the title while
// no title is set (an empty title clears it again).
struct TrayIconOptions {
  std::string id;
  std::string title;
  std::string tooltip;
  std::vector<std::uint8_t> png;  // the image, a PNG file's bytes
  TrayMenuHandler on_menu_event;
};

// Creates the icon; main thread only. Fails when an icon with this id exists
// or the image is no PNG. The icon is published on the session bus once the
// main loop is idle; what the setters give before then is what it starts with.
// An icon the panel's watcher has not taken a few seconds after it was
// published (or after the watcher appeared) is published again.
Status create_tray_icon(TrayIconOptions options);

// True when an icon with this id was created.
bool tray_icon_exists(const std::string& id);

// Replace one aspect of an existing icon; an unknown id is ignored. The menu is
// replaced whole.
void set_tray_title(const std::string& id, std::string title);
void set_tray_tooltip(const std::string& id, std::string tooltip);
void set_tray_image(const std::string& id, std::vector<std::uint8_t> png);
void set_tray_menu(const std::string& id, TrayMenu menu);

}  // namespace velmor::shell
