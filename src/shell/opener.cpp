#include "shell/opener.hpp"

#include <gio/gio.h>

#include "shell/dispatch.hpp"

namespace velmor::shell {

void open_in_default_handler(std::string url) {
  post([url = std::move(url)] {
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer) {
          g_app_info_launch_default_for_uri_finish(result, nullptr);
        },
        nullptr);
  });
}

}  // namespace velmor::shell
