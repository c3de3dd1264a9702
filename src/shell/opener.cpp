#include "shell/opener.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "base/signal_mask.hpp"
#include "base/task.hpp"
#include "shell/gerror_text.hpp"

namespace velmor::shell {

Status launch_default_handler(const std::string& uri) {
  GError* error = nullptr;
  GFile* file = g_file_new_for_uri(uri.c_str());
  GAppInfo* handler = g_file_query_default_handler(file, nullptr, &error);
  g_object_unref(file);
  gboolean launched = FALSE;
  if (handler != nullptr && G_IS_DESKTOP_APP_INFO(handler)) {
    // Our threads block the termination signals (base/signal_mask.hpp); a
    // browser started from here must not inherit that.
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    launched = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler), &uris, nullptr,
                                                         G_SPAWN_SEARCH_PATH, clear_signal_mask_in_child, nullptr,
                                                         nullptr, nullptr, &error);
  } else if (handler != nullptr) {
    launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  }
  if (handler != nullptr) g_object_unref(handler);
  if (launched) return {};
  return fail(take_error_text(error, "no application handles it"));
}

void open_in_default_handler(std::string url) {
  // Off the main thread: finding the handler reads the desktop's files, and a
  // D-Bus-activated handler is started with a call that waits for its answer.
  (void)spawn_task([url = std::move(url)] { (void)launch_default_handler(url); }, "open-url");
}

}  // namespace velmor::shell
