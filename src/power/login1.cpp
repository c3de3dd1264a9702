/*
 * Wraps the GIO calls used to reach login1 over the system bus. connect_system_bus opens a private
 * connection that ConnectionCloser later closes and releases. Login1ManagerProxyBlocking::create
 * builds a manager proxy on that connection, and ProxyUnref releases it. gerror_text turns each
 * GError into the string carried by fail.
 */
#include "power/login1.hpp"

#include <gio/gio.h>

namespace velmor::power::linux_impl {

void ConnectionCloser::operator()(GDBusConnection* connection) const {
  if (connection == nullptr) return;
  // The connection is private, not the shared bus singleton, so it is closed here before the last
  // reference is dropped.
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

void ProxyUnref::operator()(GDBusProxy* proxy) const {
  if (proxy != nullptr) g_object_unref(proxy);
}

// Takes the error as an untyped pointer and casts it back to a GError. A null pointer gives
// "unknown error".
std::string gerror_text(const void* opaque) {
  const auto* error = static_cast<const GError*>(opaque);
  if (error == nullptr) return "unknown error";
  if (g_dbus_error_is_remote_error(error)) {
    char* name = g_dbus_error_get_remote_error(error);
    GError* copy = g_error_copy(error);
    // The error is const, so the remote error name is stripped from a copy, leaving the text as
    // "name: message".
    g_dbus_error_strip_remote_error(copy);
    std::string text = std::string(name != nullptr ? name : "") + ": " + copy->message;
    g_free(name);
    g_error_free(copy);
    return text;
  }
  return error->message;
}

Result<Connection> connect_system_bus() {
  GError* error = nullptr;
  // The bus address is resolved first so that a new connection can be made rather than reusing the
  // process-wide one.
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    std::string text = gerror_text(error);
    g_clear_error(&error);
    return fail(text);
  }
  // MESSAGE_BUS_CONNECTION performs the bus handshake, so the connection is registered with the
  // bus before it is returned.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection == nullptr) {
    std::string text = gerror_text(error);
    g_clear_error(&error);
    return fail(text);
  }
  // A closed bus must not end the process.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return Connection(connection);
}

Result<Login1ManagerProxyBlocking> Login1ManagerProxyBlocking::create(GDBusConnection* connection) {
  GError* error = nullptr;
  // No property cache and no signal subscriptions are set up, so the proxy serves method calls
  // only.
  GDBusProxy* proxy = g_dbus_proxy_new_sync(
      connection,
      static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                   G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
      nullptr, kLogin1Service, kLogin1Path, kLogin1ManagerInterface, nullptr, &error);
  if (proxy == nullptr) {
    std::string text = gerror_text(error);
    g_clear_error(&error);
    return fail(text);
  }
  Login1ManagerProxyBlocking result;
  // The wrapper owns the proxy from here and releases it through ProxyUnref.
  result.proxy_.reset(proxy);
  return result;
}

}  // namespace velmor::power::linux_impl
