// The program's view of systemd-logind's manager interface on the system bus:
// the Inhibit method and the PrepareForSleep signal. Internal to the power
// module.
#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusProxy GDBusProxy;

namespace velmor::power::linux_impl {

inline constexpr const char* kLogin1Service = "org.freedesktop.login1";
inline constexpr const char* kLogin1Path = "/org/freedesktop/login1";
inline constexpr const char* kLogin1ManagerInterface = "org.freedesktop.login1.Manager";

struct ConnectionCloser {
  void operator()(GDBusConnection* connection) const;
};
// A private system-bus connection, closed when released: nothing else in the
// process shares it, so releasing it really ends the exchange.
using Connection = std::unique_ptr<GDBusConnection, ConnectionCloser>;

struct ProxyUnref {
  void operator()(GDBusProxy* proxy) const;
};

// The login1 Manager proxy on a given connection: properties are not loaded
// and no signal is connected, so creating it costs no call of its own.
class Login1ManagerProxyBlocking {
 public:
  static Result<Login1ManagerProxyBlocking> create(GDBusConnection* connection);
  GDBusProxy* get() const { return proxy_.get(); }

 private:
  std::unique_ptr<GDBusProxy, ProxyUnref> proxy_;
};

// A new private connection to the system bus ($DBUS_SYSTEM_BUS_ADDRESS or the
// well-known socket); the error is GIO's text.
Result<Connection> connect_system_bus();

// GIO's error text without the "GDBus.Error:name: " prefix it adds to remote
// errors, whose name is kept in front of the message instead.
std::string gerror_text(const void* gerror);

}  // namespace velmor::power::linux_impl
