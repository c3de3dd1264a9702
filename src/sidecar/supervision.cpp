#include <thread>

#include <fmt/format.h>

#include "generated/app_config.hpp"
#include "log/log.hpp"
#include "sidecar/relay_runtime.hpp"
#include "sidecar/server_errors.hpp"

namespace velmor::sidecar {
namespace {

std::chrono::milliseconds backoff(const RelayTiming& timing, std::uint32_t count) {
  return timing.backoff_unit * (1u << count);
}

std::string seconds_text(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return fmt::format("{}s", delay.count() / 1000);
  return fmt::format("{}ms", delay.count());
}

void set_not_running(RelayShared& shared) {
  std::lock_guard lock(shared.state_mutex);
  shared.state.running = false;
}

void close_orphan_tabs(const RelayHooks& hooks) {
  if (!hooks.close_orphan_tabs) return;
  const auto ids = hooks.close_orphan_tabs();
  if (!ids.empty()) {
    log::info(log::kApp, "Closed orphan browser tabs before restart", {log::field("count", ids.size())});
  }
}

void give_up(const RelayHooks& hooks, RelayShared& shared, const std::string& text) {
  set_not_running(shared);
  if (hooks.rebuild_tray) hooks.rebuild_tray();
  if (hooks.error_dialog) hooks.error_dialog(server_error_title(), format_server_error_message(text));
}

// A quit counts even when a resume withdrew the stop request meanwhile.
bool stop_requested(RelayShared& shared, const char* why) {
  if (!shared.stop_requested.load() && !shared.quitting.load()) return false;
  log::info(log::kApp, why);
  return true;
}

}  // namespace

void start_and_supervise(const RelayHooks& hooks, const std::shared_ptr<RelayShared>& shared,
                         const RelayTiming& timing) {
  struct Running {
    std::atomic<int>& loops;
    explicit Running(std::atomic<int>& l) : loops(l) { ++loops; }
    ~Running() { --loops; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  } running(shared->supervision_loops);
  std::uint32_t failures = 0;
  while (true) {
    EventReceiver events;
    std::uint64_t generation = 0;
    {
      std::unique_lock lock(shared->manager_mutex);
      // A quit or restart that came in during a back-off is honoured before
      // the next attempt, so no relay is started behind its back.
      if (stop_requested(*shared, "Sidecar was intentionally stopped, not restarting")) return;
      auto started = shared->manager.start();
      if (!started) {
        ++failures;
        const std::string error = started.error().text();
        log::error(log::kApp, "Failed to start sidecar: " + error,
                   {log::field("attempt", failures), log::field("max", kMaxRelayFailures)});
        if (failures >= kMaxRelayFailures) {
          log::error(log::kApp, fmt::format("Giving up after {} failed attempts", kMaxRelayFailures));
          give_up(hooks, *shared,
                  fmt::format("{} couldn't start the server after {} attempts. Last error: {}", config::kShortName,
                              kMaxRelayFailures, error));
          return;
        }
        const auto delay = backoff(timing, failures);
        log::info(log::kApp, "Retrying sidecar start", {log::display("delay", seconds_text(delay))});
        // The lock stays held through the back-off: a quit or restart waits
        // for it and is then seen before the next attempt.
        std::this_thread::sleep_for(delay);
        continue;
      }
      events = std::move(*started);
      generation = shared->manager.generation();
      log::info(log::kApp, "Sidecar started, listening for events");
    }

    const bool ready_seen = drive_sidecar_events(hooks, std::move(events), shared, timing);

    const bool requested = shared->stop_requested.load();
    bool was_running = false;
    {
      std::lock_guard lock(shared->state_mutex);
      was_running = shared->state.running;
    }
    bool respawn = false;
    {
      std::lock_guard lock(shared->manager_mutex);
      // A user-initiated restart replaced the relay: it drives its own one,
      // and this loop must neither wait on nor stop that relay.
      if (shared->manager.generation() != generation) {
        log::info(log::kApp, "Sidecar was intentionally stopped, not restarting");
        return;
      }
      if (shared->manager.has_child()) {
        const auto status = shared->manager.wait_for_exit(timing.exit_wait);
        respawn = status && status->code == kRespawnExitCode;
      }
    }

    if (respawn) {
      log::info(log::kApp, fmt::format("Sidecar asked to be respawned from its OTA overlay (exit {}); restarting now",
                                       kRespawnExitCode));
      failures = 0;
      set_not_running(*shared);
      std::lock_guard lock(shared->manager_mutex);
      shared->manager.stop(timing.respawn_stop_grace);
      continue;
    }
    if (requested) {
      log::info(log::kApp, "Sidecar was intentionally stopped, not restarting");
      return;
    }

    if (was_running) {
      log::error(log::kApp, "Sidecar exited unexpectedly after running");
    } else {
      log::error(log::kApp, "Sidecar exited before reporting READY — see the sidecar::stderr lines above for its error");
    }
    failures = ready_seen ? 1 : failures + 1;
    if (failures >= kMaxRelayFailures) {
      log::error(log::kApp, fmt::format("Sidecar crashed {} times, giving up", failures));
      give_up(hooks, *shared,
              fmt::format("{} crashed {} times in a row and has stopped trying to restart.", config::kShortName,
                          failures));
      return;
    }
    const auto delay = backoff(timing, failures);
    log::warn(log::kApp, "Sidecar stopped unexpectedly, restarting",
              {log::field("attempt", failures), log::display("delay", seconds_text(delay))});
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(shared->manager_mutex);
    if (shared->manager.generation() != generation) {
      log::info(log::kApp, "Sidecar was intentionally stopped, not restarting");
      return;
    }
    // Only once it is sure that no user restart replaced the crashed relay
    // (the manager lock keeps it so): a restarted relay's tabs are its own.
    close_orphan_tabs(hooks);
    shared->manager.stop(timing.respawn_stop_grace);
  }
}

void resume_supervision(const RelayHooks& hooks, const std::shared_ptr<RelayShared>& shared,
                        const RelayTiming& timing) {
  // The loop of the stopped relay sees the stop once its events end and the
  // exit wait passes; a back-off in progress is the longest it can take.
  const auto bound = std::chrono::steady_clock::now() + timing.exit_wait + backoff(timing, kMaxRelayFailures) +
                     std::chrono::seconds(5);
  while (shared->supervision_loops.load() > 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::lock_guard lock(shared->manager_mutex);
    // What came during the wait wins: a quit (its stop request must stand) or
    // a user restart, whose relay runs unsupervised like any restart's.
    if (shared->quitting.load()) {
      log::info(log::kApp, "Quitting; not starting the relay again");
      return;
    }
    if (shared->supervision_loops.load() > 0) {
      // Still running past the bound: without the stop request it starts the
      // relay again itself, as after a crash; a second loop would fight it.
      log::warn(log::kApp, "Supervision loop still running; not starting another");
      shared->stop_requested.store(false);
      return;
    }
    if (shared->manager.has_child()) {
      log::info(log::kApp, "A relay was started meanwhile; not starting another");
      return;
    }
    shared->stop_requested.store(false);
  }
  start_and_supervise(hooks, shared, timing);
}

void restart_sidecar(const RelayHooks& hooks, const std::shared_ptr<RelayShared>& shared,
                     std::function<void(const std::filesystem::path& data_dir)> after_stop,
                     const RelayTiming& timing) {
  shared->stop_requested.exchange(true);
  std::filesystem::path data_dir;
  {
    std::lock_guard lock(shared->manager_mutex);
    shared->manager.stop(timing.user_stop_timeout);
    data_dir = shared->manager.config().data_dir;
  }
  set_not_running(*shared);
  if (hooks.rebuild_tray) hooks.rebuild_tray();
  if (after_stop) after_stop(data_dir);
  std::this_thread::sleep_for(timing.restart_pause);

  EventReceiver events;
  {
    std::lock_guard lock(shared->manager_mutex);
    auto started = shared->manager.start();
    if (!started) {
      const std::string error = started.error().text();
      log::error(log::kApp, "Failed to restart server: " + error);
      if (hooks.error_dialog) hooks.error_dialog(server_error_title(), "Couldn't restart the server: " + error);
      return;
    }
    events = std::move(*started);
  }
  shared->stop_requested.exchange(false);
  log::info(log::kApp, "Server restarted, driving new event loop");
  drive_sidecar_events(hooks, std::move(events), shared, timing);
}

}  // namespace velmor::sidecar

#include "overlay/installed_version.hpp"

namespace velmor::sidecar {

void show_installed_version_result(const RelayHooks& hooks, const sidecar_overlay::InstalledVersionChoice& choice) {
  const std::string title(config::kShortName);
  const std::string text = format_installed_version_message(choice);
  if (choice.ok()) {
    if (hooks.info_dialog) hooks.info_dialog(title, text);
  } else if (hooks.error_dialog) {
    hooks.error_dialog(title, text);
  }
}

void use_installed_version_now(const RelayHooks& hooks, const std::shared_ptr<RelayShared>& shared,
                               const RelayTiming& timing) {
  restart_sidecar(
      hooks, shared,
      [&hooks](const std::filesystem::path& data_dir) {
        const auto choice = sidecar_overlay::use_installed_version(data_dir, std::chrono::system_clock::now());
        log::warn(log::kApp, "Use the installed version: current publish condemned",
                  {log::display("choice", log::clip_for_log(sidecar_overlay::debug(choice)))});
        show_installed_version_result(hooks, choice);
      },
      timing);
}

}  // namespace velmor::sidecar
