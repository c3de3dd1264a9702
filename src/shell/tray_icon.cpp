#include "shell/tray_icon.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "log/log.hpp"
#include "shell/dispatch.hpp"

namespace velmor::shell {

TrayMenuItem TrayMenuItem::item(std::string id, std::string label, bool enabled) {
  return TrayMenuItem{Kind::Item, std::move(id), std::move(label), enabled, false, {}};
}

TrayMenuItem TrayMenuItem::check(std::string id, std::string label, bool enabled, bool checked) {
  return TrayMenuItem{Kind::Check, std::move(id), std::move(label), enabled, checked, {}};
}

TrayMenuItem TrayMenuItem::submenu(std::string id, std::string label, std::vector<TrayMenuItem> children,
                                   bool enabled) {
  return TrayMenuItem{Kind::Submenu, std::move(id), std::move(label), enabled, false, std::move(children)};
}

TrayMenuItem TrayMenuItem::separator() { return TrayMenuItem{Kind::Separator, {}, {}, true, false, {}}; }

namespace {

struct Icon {
  // Made once the main loop is idle (see create_tray_icon); until then the
  // setters only keep what the indicator will start with.
  AppIndicator* indicator = nullptr;
  std::shared_ptr<TrayMenuHandler> handler;
  GtkWidget* menu = nullptr;  // the menu attached last; destroyed when replaced
  TrayMenu items;             // the menu given last, for an indicator made later
  std::string title;
  std::string tooltip;
  std::string icon_name;
  bool registered = false;  // the panel's watcher took the indicator
  guint check = 0;          // pending registration check (a main-loop source)
  int republished = 0;      // indicators replaced since the watcher appeared
};

// Main thread only.
std::map<std::string, Icon>& icons() {
  static std::map<std::string, Icon> map;
  return map;
}

// Which ids exist, for tray_icon_exists() from any thread.
std::mutex ids_mutex;
std::set<std::string>& known_ids() {
  static std::set<std::string> ids;
  return ids;
}

bool is_png(const std::vector<std::uint8_t>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return false;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr) && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return ok;
}

// The indicator names its image by icon name and theme folder, so each image
// is written once to a private folder under a name derived from its bytes (a
// new name makes the panel load the new image).
std::filesystem::path image_folder() {
  return std::filesystem::path(g_get_user_runtime_dir()) / "velmor-tray";
}

Result<std::string> store_image(const std::string& id, const std::vector<std::uint8_t>& png) {
  if (!is_png(png)) return fail("the tray image is not a PNG image");
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a: names only, no security role
  for (auto byte : png) hash = (hash ^ byte) * 1099511628211ull;
  const std::string name = fmt::format("{}-{:016x}", id, hash);
  const auto folder = image_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  const auto file = folder / (name + ".png");
  if (!std::filesystem::exists(file, ec)) {
    auto written = write_file_atomic(file, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    if (!written) return std::unexpected(written.error());
  }
  return name;
}

void apply_title(Icon& icon) {
  if (icon.indicator == nullptr) return;
  const std::string& shown = icon.title.empty() ? icon.tooltip : icon.title;
  app_indicator_set_title(icon.indicator, shown.c_str());
}

struct Activation {
  std::shared_ptr<TrayMenuHandler> handler;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  if (*activation->handler) (*activation->handler)(activation->id);
}

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

GtkWidget* build_menu(const TrayMenu& items, const std::shared_ptr<TrayMenuHandler>& handler) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case TrayMenuItem::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case TrayMenuItem::Kind::Submenu:
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.children, handler));
        break;
      case TrayMenuItem::Kind::Check:
        widget = gtk_check_menu_item_new_with_label(item.label.c_str());
        // Before the handler is connected: setting the state emits "activate".
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      case TrayMenuItem::Kind::Item:
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind == TrayMenuItem::Kind::Item || item.kind == TrayMenuItem::Kind::Check) {
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new Activation{handler, item.id},
                            free_activation, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  return menu;
}

void attach_menu(Icon& icon, const TrayMenu& items) {
  icon.items = items;
  if (icon.indicator == nullptr) return;
  GtkWidget* menu = build_menu(items, icon.handler);
  gtk_widget_show_all(menu);
  // Our own reference keeps the menu until it is replaced; a menu lives in a
  // toplevel of its own, so the previous one is destroyed, not just released.
  g_object_ref_sink(menu);
  app_indicator_set_menu(icon.indicator, GTK_MENU(menu));
  GtkWidget* previous = std::exchange(icon.menu, menu);
  if (previous != nullptr) {
    gtk_widget_destroy(previous);
    g_object_unref(previous);
  }
}

// Without a StatusNotifierItem host the library falls back to an XEmbed
// status icon, and that fallback reads one entry past the end of the icon
// theme's search path whenever an icon folder of our own is set (a crash
// under a checking allocator). XEmbed trays are deprecated and rare; the
// program goes without an icon there rather than risk the read.
GtkStatusIcon* no_fallback(AppIndicator*) { return nullptr; }
void no_unfallback(AppIndicator*, GtkStatusIcon*) {}

void disable_status_icon_fallback() {
  static const bool done = [] {
    auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
    klass->fallback = no_fallback;
    klass->unfallback = no_unfallback;
    return true;
  }();
  (void)done;
}

Icon* find(const std::string& id) {
  auto it = icons().find(id);
  return it == icons().end() ? nullptr : &it->second;
}

// The indicator library watches the panel's StatusNotifierWatcher and asks
// for its own session bus connection at the same time, both asynchronously.
// When the watcher is already there and the name watch answers first (a busy
// machine may hold back the thread that completes the bus request), the
// library builds its watcher proxy on a connection it does not have yet
// ("g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)'
// failed"), never registers, and does not try again until the watcher
// restarts. So the program watches the watcher too, and an indicator the
// watcher has not taken within a grace period is replaced by a new one.
constexpr guint kRegistrationGraceMs = 5000;
constexpr int kMaxRepublish = 5;  // per appearance of the watcher
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Whether the watcher is on the session bus, as the program's own watch saw
// it last. Main thread only.
bool& watcher_present() {
  static bool present = false;
  return present;
}

void make_indicator(const std::string& id);
void on_connection_changed(AppIndicator*, gboolean connected, gpointer data);

gboolean check_registration(gpointer data) {
  const auto& id = *static_cast<std::string*>(data);
  Icon* icon = find(id);
  if (icon == nullptr) return G_SOURCE_REMOVE;
  icon->check = 0;
  if (icon->registered || icon->indicator == nullptr || !watcher_present()) return G_SOURCE_REMOVE;
  if (icon->republished >= kMaxRepublish) {
    log::warn(log::kApp, "The panel did not take the tray icon; giving up until it restarts",
              {log::field("id", id)});
    return G_SOURCE_REMOVE;
  }
  ++icon->republished;
  log::warn(log::kApp, "The panel has not taken the tray icon; publishing it again",
            {log::field("id", id), log::field("attempt", icon->republished)});
  // Dispose releases the indicator's bus object, name watch and menu export,
  // so that the new one can take the same object path. The old object itself
  // is left allocated on purpose: after the failed proxy request the library
  // holds a reference it never drops, and a second dispose (on a last unref)
  // would release its menu exporter twice.
  AppIndicator* old = std::exchange(icon->indicator, nullptr);
  g_signal_handlers_disconnect_matched(old, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(on_connection_changed), nullptr);
  g_object_run_dispose(G_OBJECT(old));
  make_indicator(id);
  return G_SOURCE_REMOVE;
}

void schedule_registration_check(const std::string& id, Icon& icon) {
  if (icon.check != 0 || icon.registered || icon.indicator == nullptr || !watcher_present()) return;
  icon.check = g_timeout_add_full(G_PRIORITY_DEFAULT, kRegistrationGraceMs, check_registration, new std::string(id),
                                  +[](gpointer data) { delete static_cast<std::string*>(data); });
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  const auto& id = *static_cast<std::string*>(data);
  Icon* icon = find(id);
  if (icon == nullptr) return;
  icon->registered = connected;
  if (connected && icon->check != 0) g_source_remove(std::exchange(icon->check, 0));
  if (!connected) schedule_registration_check(id, *icon);
}

void watch_the_watcher() {
  static const guint watch = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer) {
        watcher_present() = true;
        for (auto& [id, icon] : icons()) {
          icon.republished = 0;
          schedule_registration_check(id, icon);
        }
      },
      +[](GDBusConnection*, const gchar*, gpointer) {
        watcher_present() = false;
        for (auto& [id, icon] : icons()) {
          if (icon.check != 0) g_source_remove(std::exchange(icon.check, 0));
        }
      },
      nullptr, nullptr);
  (void)watch;
}

void make_indicator(const std::string& id) {
  Icon* icon = find(id);
  if (icon == nullptr || icon->indicator != nullptr) return;
  disable_status_icon_fallback();
  watch_the_watcher();
  icon->registered = false;
  icon->indicator = app_indicator_new_with_path(id.c_str(), icon->icon_name.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS, image_folder().c_str());
  g_signal_connect_data(icon->indicator, "connection-changed", G_CALLBACK(on_connection_changed),
                        new std::string(id), +[](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
                        GConnectFlags(0));
  apply_title(*icon);
  app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);
  // An indicator without a menu is not shown by every panel: it starts with
  // the latest menu given, else an empty one.
  attach_menu(*icon, icon->items);
  schedule_registration_check(id, *icon);
}

}  // namespace

Status create_tray_icon(TrayIconOptions options) {
  if (tray_icon_exists(options.id)) return fail(fmt::format("a tray icon with the id {} exists", options.id));
  auto name = store_image(options.id, options.png);
  if (!name) return std::unexpected(name.error());

  Icon icon;
  icon.icon_name = *name;
  icon.handler = std::make_shared<TrayMenuHandler>(std::move(options.on_menu_event));
  icon.title = std::move(options.title);
  icon.tooltip = std::move(options.tooltip);
  icons().emplace(options.id, std::move(icon));
  {
    std::lock_guard lock(ids_mutex);
    known_ids().insert(options.id);
  }
  // The indicator itself (icon theme lookup, D-Bus object, menu export: tens
  // of milliseconds) is made once the main loop has nothing more urgent to
  // do, so that it never delays the start of the side panel. Its appearance
  // on the panel is asynchronous anyway.
  g_idle_add_full(
      G_PRIORITY_LOW,
      +[](gpointer data) -> gboolean {
        make_indicator(*static_cast<std::string*>(data));
        return G_SOURCE_REMOVE;
      },
      new std::string(options.id), +[](gpointer data) { delete static_cast<std::string*>(data); });
  return {};
}

bool tray_icon_exists(const std::string& id) {
  std::lock_guard lock(ids_mutex);
  return known_ids().contains(id);
}

void set_tray_title(const std::string& id, std::string title) {
  post([id, title = std::move(title)]() mutable {
    if (auto* icon = find(id)) {
      icon->title = std::move(title);
      apply_title(*icon);
    }
  });
}

void set_tray_tooltip(const std::string& id, std::string tooltip) {
  post([id, tooltip = std::move(tooltip)]() mutable {
    if (auto* icon = find(id)) {
      icon->tooltip = std::move(tooltip);
      apply_title(*icon);
    }
  });
}

void set_tray_image(const std::string& id, std::vector<std::uint8_t> png) {
  post([id, png = std::move(png)] {
    auto* icon = find(id);
    if (icon == nullptr) return;
    auto name = store_image(id, png);
    if (!name || *name == icon->icon_name) return;  // a failure leaves the image as it was
    icon->icon_name = *name;
    if (icon->indicator != nullptr) app_indicator_set_icon_full(icon->indicator, name->c_str(), icon->title.c_str());
  });
}

void set_tray_menu(const std::string& id, TrayMenu menu) {
  post([id, menu = std::move(menu)] {
    if (auto* icon = find(id)) attach_menu(*icon, menu);
  });
}

}  // namespace velmor::shell
