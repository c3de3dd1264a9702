#include "shell/plugins.hpp"

#include <gtk/gtk.h>
#include <keybinder.h>
#include <libnotify/notify.h>

#include "log/log.hpp"

namespace velmor::shell::plugins {

Plugin process() { return {"process", nullptr}; }
Plugin updater() { return {"updater", nullptr}; }
Plugin dialog() { return {"dialog", nullptr}; }

Plugin notification() {
  return {"notification", [](Application& app) -> velmor::Status {
            // Without a notification service the program still runs; posting
            // a notification then fails and is logged where it happens.
            if (!notify_is_initted()) notify_init(app.context().package.name.c_str());
            return {};
          }};
}

Plugin global_shortcut() {
  return {"global-shortcut", [](Application&) -> velmor::Status {
            // Key grabs exist only on X11; on Wayland registration fails later
            // with a clear error instead. (gdkx.h is avoided: Xlib's Status
            // macro clashes with ours.)
            GdkDisplay* display = gdk_display_get_default();
            if (display != nullptr && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") == 0) keybinder_init();
            return {};
          }};
}

Plugin autostart() { return {"autostart", nullptr}; }
Plugin deep_link(std::vector<std::string> launch_args) {
  return {"deep-link", [args = std::move(launch_args)](Application& app) -> velmor::Status {
            app.deep_links().open(deep_link_urls(args, app.context().config.deep_link_schemes));
            return {};
          }};
}

Plugin single_instance(SecondLaunchHandler on_second_launch, std::vector<std::string> launch_args) {
  return {"single-instance",
          [handler = std::move(on_second_launch), args = std::move(launch_args)](Application& app) -> velmor::Status {
            return app.claim_single_instance(handler, args);
          }};
}

}  // namespace velmor::shell::plugins
