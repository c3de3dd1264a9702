#include "power/sleep_inhibit.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "log/log.hpp"
#include "power/home_hub_settings.hpp"
#include "power/log_target.hpp"
#include "power/login1.hpp"
#include "sidecar/spawn_env.hpp"

namespace velmor::power {

namespace linux_sleep {

// A held inhibitor: logind keeps the lock while `fd` is open anywhere, and the
// connection it came over stays open alongside it.
class SleepGuard {
 public:
  SleepGuard(int fd, linux_impl::Connection connection) : fd_(fd), connection_(std::move(connection)) {}
  SleepGuard(SleepGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connection_(std::move(other.connection_)) {}
  SleepGuard& operator=(SleepGuard&&) = delete;
  SleepGuard(const SleepGuard&) = delete;
  ~SleepGuard() {
    // The descriptor first: that is what ends the lock.
    if (fd_ >= 0) ::close(fd_);
    connection_.reset();
  }

 private:
  int fd_;
  linux_impl::Connection connection_;
};

}  // namespace linux_sleep

namespace sleep_guard_slot {

// The one place a guard lives; active exactly while it holds one.
struct Slot {
  std::mutex mutex;
  std::optional<linux_sleep::SleepGuard> guard;
};

Slot& slot() {
  static Slot instance;
  return instance;
}

}  // namespace sleep_guard_slot

namespace {

Result<int> call_inhibit(const linux_impl::Login1ManagerProxyBlocking& proxy) {
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_proxy_call_with_unix_fd_list_sync(
      proxy.get(), "Inhibit",
      g_variant_new("(ssss)", "sleep", "velmor", "Home Hub - keeping server available", "block"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kInhibitTimeout.count()), nullptr, &fds, nullptr, &error);
  if (reply == nullptr) {
    std::string text = linux_impl::gerror_text(error);
    g_clear_error(&error);
    if (fds != nullptr) g_object_unref(fds);
    return fail(text);
  }
  Result<int> result = fail("reply carries no file descriptor");
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(h)")) && fds != nullptr) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    const int fd = g_unix_fd_list_get(fds, index, &error);
    if (fd >= 0) {
      result = fd;
    } else {
      result = fail(linux_impl::gerror_text(error));
      g_clear_error(&error);
    }
  } else if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(h)"))) {
    result = fail(fmt::format("unexpected reply type {}", g_variant_get_type_string(reply)));
  }
  // The list's own copies close with it; ours was duplicated by get().
  g_variant_unref(reply);
  if (fds != nullptr) g_object_unref(fds);
  return result;
}

}  // namespace

Status enable_sleep_prevention() {
  auto& slot = sleep_guard_slot::slot();
  // Held for the whole exchange: a second take waits and then finds the guard.
  std::lock_guard lock(slot.mutex);
  if (slot.guard) return {};

  auto connection = linux_impl::connect_system_bus();
  if (!connection) return fail(fmt::format("Failed to connect to system D-Bus: {}", connection.error().text()));
  auto proxy = linux_impl::Login1ManagerProxyBlocking::create(connection->get());
  if (!proxy) return fail(fmt::format("Failed to create login1 proxy: {}", proxy.error().text()));
  auto fd = call_inhibit(*proxy);
  if (!fd) return fail(fmt::format("Failed to acquire sleep inhibitor: {}", fd.error().text()));
  slot.guard.emplace(*fd, std::move(*connection));
  return {};
}

void disable_sleep_prevention() {
  auto& slot = sleep_guard_slot::slot();
  std::lock_guard lock(slot.mutex);
  slot.guard.reset();
}

bool is_sleep_prevention_active() {
  auto& slot = sleep_guard_slot::slot();
  std::lock_guard lock(slot.mutex);
  return slot.guard.has_value();
}

namespace {

void apply_persisted_settings(const HomeHubSettings& settings) {
  if (!settings.homeHubEnabled || !settings.preventSleep) return;
  if (auto taken = enable_sleep_prevention(); !taken) {
    log::warn(kPowerTarget, fmt::format("Failed to re-acquire sleep prevention on startup: {}", taken.error().text()));
  }
}

}  // namespace

void apply_persisted_settings_on_startup(const std::filesystem::path& data_root) {
  apply_persisted_settings(HomeHubSettings::load(data_root));
}

// Through the process's load, whose warning about a broken file is said
// once, however often the tray reads the file afterwards.
void apply_persisted_settings_on_startup() { apply_persisted_settings(HomeHubSettings::load()); }

}  // namespace velmor::power
