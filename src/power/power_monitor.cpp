#include "power/power_monitor.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <system_error>

#include <fmt/format.h>

#include "log/log.hpp"
#include "power/log_target.hpp"
#include "power/login1.hpp"
#include "power/prepare_for_sleep.hpp"
#include "sidecar/relay_runtime.hpp"

namespace velmor::power {

SidecarWakeHandler::SidecarWakeHandler(std::shared_ptr<sidecar::RelayShared> shared) : shared_(std::move(shared)) {}

void SidecarWakeHandler::on_wake() {
  // Queued for the relay without its manager's lock, which a start's back-off
  // or a stop holds for seconds: nothing here waits.
  if (auto sent = shared_->manager.outbox().send(ipc::IpcCommand::SystemWake{}); !sent && !sent.error().said()) {
    log::warn(kPowerTarget, fmt::format("Power monitor: failed to send SYSTEM_WAKE: {}", sent.error().text()));
  }
}

PowerMonitorHandle::~PowerMonitorHandle() {
  // The monitor runs for the life of the process; nothing waits for it.
  if (thread.joinable()) thread.detach();
}

Result<PowerMonitorHandle> start_power_monitor(std::unique_ptr<WakeHandler> handler) {
  PowerMonitorHandle handle;
  handle.stop = std::make_shared<std::atomic<bool>>(false);
  try {
    handle.thread = std::thread([handler = std::move(handler), stop = handle.stop] {
      try {
        linux_impl::linux_power_monitor(*handler, *stop);
      } catch (const std::exception& e) {
        log::error(kPowerMonitorTarget, fmt::format("Power monitor: ended by an error: {}", e.what()));
      }
    });
  } catch (const std::system_error&) {
    return fail("failed to spawn power monitor thread");
  }
  pthread_setname_np(handle.thread.native_handle(), "power-monitor");
  return handle;
}

Result<PowerMonitorHandle> start_power_monitor(std::shared_ptr<sidecar::RelayShared> shared) {
  return start_power_monitor(std::make_unique<SidecarWakeHandler>(std::move(shared)));
}

namespace linux_impl {
namespace {

struct MonitorLoop {
  WakeHandler* handler = nullptr;
  bool closed = false;
  std::string closed_reason;
};

void on_prepare_for_sleep(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                          gpointer data) {
  auto* loop = static_cast<MonitorLoop*>(data);
  dispatch_prepare_for_sleep(*loop->handler, parameters);
}

void on_closed(GDBusConnection*, gboolean, GError* error, gpointer data) {
  auto* loop = static_cast<MonitorLoop*>(data);
  loop->closed = true;
  loop->closed_reason = error != nullptr ? gerror_text(error) : "closed";
}

// Runs `body` with a main context of this thread's own as the thread
// default, so that the connection's signals are delivered here.
class OwnContext {
 public:
  OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~OwnContext() {
    // Let pending callbacks of released objects run before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  OwnContext(const OwnContext&) = delete;
  OwnContext& operator=(const OwnContext&) = delete;
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

}  // namespace

void dispatch_prepare_for_sleep(WakeHandler& handler, GVariant* parameters) {
  auto start = decode_prepare_for_sleep(parameters);
  if (!start) {
    log::warn(kPowerMonitorTarget,
              fmt::format("Power monitor: failed to parse PrepareForSleep args: {}", start.error().text()));
    return;
  }
  if (*start) return;  // about to sleep
  log::info(kPowerMonitorTarget, "Power monitor: system wake detected via PrepareForSleep(false)");
  handler.on_wake();
}

Result<bool> decode_prepare_for_sleep(GVariant* parameters) {
  if (parameters == nullptr) return fail("no body, expected one boolean");
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
    return fail(fmt::format("body has signature {}, expected (b)", g_variant_get_type_string(parameters)));
  }
  gboolean start = FALSE;
  g_variant_get(parameters, "(b)", &start);
  return start != FALSE;
}

void linux_power_monitor(WakeHandler& handler, const std::atomic<bool>& stop) {
  OwnContext context;

  auto connection = connect_system_bus();
  if (!connection) {
    log::warn(kPowerMonitorTarget,
              fmt::format("Power monitor: failed to connect to system D-Bus: {}", connection.error().text()));
    return;
  }
  auto proxy = Login1ManagerProxyBlocking::create(connection->get());
  if (!proxy) {
    log::warn(kPowerMonitorTarget, fmt::format("Power monitor: failed to create login1 proxy: {}", proxy.error().text()));
    return;
  }

  MonitorLoop loop;
  loop.handler = &handler;
  const gulong closed_id = g_signal_connect(connection->get(), "closed", G_CALLBACK(on_closed), &loop);
  // Only logind's own connection may report a resume: GDBus matches the
  // sender against the unique name that currently owns logind's bus name,
  // so a signal some other client sends under that name is dropped.
  const guint subscription = g_dbus_connection_signal_subscribe(
      connection->get(), kLogin1Service, kLogin1ManagerInterface, "PrepareForSleep", kLogin1Path, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, &loop, nullptr);
  if (subscription == 0 || g_dbus_connection_is_closed(connection->get())) {
    log::warn(kPowerMonitorTarget, "Power monitor: failed to subscribe to PrepareForSleep: connection closed");
    g_signal_handler_disconnect(connection->get(), closed_id);
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(connection->get(), subscription);
    return;
  }
  log::info(kPowerMonitorTarget, "Power monitor: listening for systemd-logind PrepareForSleep signals");

  // Blocks until a message or the connection's end arrives: no polling.
  while (!stop.load(std::memory_order_relaxed) && !loop.closed) g_main_context_iteration(context.get(), TRUE);

  if (loop.closed) {
    log::warn(kPowerMonitorTarget,
              fmt::format("Power monitor: system D-Bus connection lost, wake detection stopped: {}", loop.closed_reason));
  }
  g_dbus_connection_signal_unsubscribe(connection->get(), subscription);
  g_signal_handler_disconnect(connection->get(), closed_id);
}

}  // namespace linux_impl
}  // namespace velmor::power
