/*
 * Builds the desktop's dark-or-light answer for the tray from the XDG desktop portal on the
 * session D-Bus. linux_color_scheme makes the blocking portal call and hands the reply to peel_u32
 * to unwrap. taskbar_is_dark runs that call, on a helper thread when called on the main thread,
 * and stores the result in last_answer. last_known_taskbar_dark reads that stored answer and
 * queries only when nothing has been stored yet.
 */
#include "tray/color_scheme.hpp"

#include <gio/gio.h>

#include <atomic>
#include <thread>

#include "shell/dispatch.hpp"

namespace velmor::tray {

std::optional<std::uint32_t> peel_u32(GVariant* value) {
  // The body always returns, so each variant layer is handled by one recursive call, and the inner
  // value is released once its answer is taken.
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    auto answer = peel_u32(inner);
    g_variant_unref(inner);
    return answer;
  }
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value);
  return std::nullopt;
}

std::optional<std::uint32_t> linux_color_scheme() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kPortalTimeout.count()), nullptr, &error);
  // The bus reference is dropped right after the call, and before the reply is checked, so both
  // outcomes release it.
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // The reply has type (v); child 0 is that variant, and peel_u32 unwraps it.
  GVariant* value = g_variant_get_child_value(reply, 0);
  auto answer = peel_u32(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return answer;
}

namespace {

// -1: never asked; else 0 (light) or 1 (dark).
std::atomic<int> last_answer{-1};

}  // namespace

bool taskbar_is_dark() {
  std::optional<std::uint32_t> scheme;
  if (!shell::on_main_thread()) {
    // A worker (the status poll, every few seconds) may block on the call
    // itself; a thread per query would only cost.
    scheme = linux_color_scheme();
  } else {
    try {
      std::thread query([&scheme] { scheme = linux_color_scheme(); });
      query.join();
    } catch (const std::system_error&) {
      scheme.reset();  // no thread for the query: counts as light
    }
  }
  // An empty optional never equals 1, so a failed query counts as light, and that light answer is
  // still stored.
  const bool dark = scheme == 1u;
  last_answer.store(dark ? 1 : 0);
  return dark;
}

bool last_known_taskbar_dark() {
  const int known = last_answer.load();
  // Only the initial -1 triggers a query; after that the stored answer is returned without
  // touching the portal.
  return known < 0 ? taskbar_is_dark() : known == 1;
}

}  // namespace velmor::tray
