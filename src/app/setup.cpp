#include "app/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/app_state.hpp"
#include "app/arguments.hpp"
#include "base/task.hpp"
#include "disclosure/host_disclosure.hpp"
#include "log/log.hpp"
#include "overlay/installed_version.hpp"
#include "overlay/spawn_decision.hpp"
#include "shell/application.hpp"
#include "shell/global_shortcut.hpp"
#include "shell/webview_window.hpp"
#include "sidecar/config.hpp"
#include "sidecar/relay_runtime.hpp"
#include "sidecar/spawn_env.hpp"
#include "window/sidepanel.hpp"
#include "window/sidepanel_services.hpp"

namespace velmor {
namespace {

[[noreturn]] void end_start_up(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

// What the relay's loops reach of the desktop.
std::shared_ptr<const sidecar::RelayHooks> make_relay_hooks(shell::Application& app) {
  auto hooks = std::make_shared<sidecar::RelayHooks>();
  hooks->error_dialog = [&app](const std::string& title, const std::string& text) {
    app.dialogs().message(shell::DialogKind::Error, title, text);
  };
  hooks->info_dialog = [&app](const std::string& title, const std::string& text) {
    app.dialogs().message(shell::DialogKind::Info, title, text);
  };
  hooks->sidepanel_ready = [&app](std::uint16_t port) {
    window::complete_sidepanel_startup(app, port);
    window::reload_sidepanel_if_load_failed(app, port);
  };
  hooks->deliver_secret = [&app](const ipc::SessionSecret& secret) {
    window::deliver_relay_session_secret(app, secret.expose());
  };
  hooks->window_control = [&app](const std::string& action) { window::apply_window_control(app, action); };
  return hooks;
}

sidecar::SidecarConfig resolve_relay_config(shell::Application& app) {
  const auto& context = app.context();
  auto disclosure = disclosure::host_disclosure(shell::webview_engine_version(), context.capability_json,
                                                context.permission_manifest_json);
  // The documents are compiled in and resolved once already: a failure here
  // means a broken build.
  if (!disclosure) end_start_up(disclosure.error().text());
  auto resource_dir = app.resource_dir();
  auto host = sidecar::current_config_host(resource_dir ? std::optional(*resource_dir) : std::nullopt);
  host.disclosure = std::move(*disclosure);
  auto config = sidecar::resolve_config(host);
  if (!config) end_start_up(config.error().text());
  return std::move(*config);
}

sidecar::ServerManagerOptions manager_options() {
  sidecar::ServerManagerOptions options;
  options.decide_spawn = [](const sidecar::SidecarConfig& config, const std::optional<std::filesystem::path>& build_info,
                            std::chrono::system_clock::time_point now) {
    return sidecar_overlay::resolve_spawn_at(config.data_dir, build_info, config.host, now);
  };
  return options;
}

}  // namespace

void run_setup_hook(shell::Application& app) {
  auto config = resolve_relay_config(app);
  auto hooks = make_relay_hooks(app);

  if (wants_installed_version(process_arguments())) {
    const auto choice = sidecar_overlay::use_installed_version(config.data_dir, std::chrono::system_clock::now());
    log::warn(log::kApp, "Launched with --use-installed-version: current publish condemned",
              {log::display("choice", sidecar_overlay::debug(choice))});
    sidecar::show_installed_version_result(*hooks, choice);
  }

  log::info(log::kApp, "Resolved sidecar config",
            {log::field("node", config.node.string()), log::field("bundle", config.bundle.string()),
             log::field("ui_dist", config.ui_dist ? std::optional(config.ui_dist->string()) : std::nullopt),
             log::field("port", config.port)});

  auto state = std::make_shared<AppState>(config, manager_options());
  app.state<AppStateSlot>()->store(state);
  if (auto services = app.state<window::SidepanelServices>()) {
    std::weak_ptr<AppState> weak = state;
    services->relay_session_secret = [weak]() -> std::optional<std::string> {
      auto held = weak.lock();
      if (!held) return std::nullopt;
      auto secret = sidecar::relay_session_secret(*held);
      return secret ? std::optional(secret->expose()) : std::nullopt;
    };
    services->relay_port = [weak]() -> std::uint16_t {
      auto held = weak.lock();
      return held ? sidecar::relay_ports(*held).front() : sidecar::kRelayPort;
    };
  }

  if (auto registered = shell::register_global_shortcut("CmdOrCtrl+Shift+P",
                                                        [&app, state](shell::ShortcutState pressed) {
                                                          if (pressed != shell::ShortcutState::Pressed) return;
                                                          window::toggle_sidepanel(app, sidecar::relay_ports(*state).front());
                                                        });
      !registered) {
    log::warn(log::kApp, "Failed to register Cmd+Shift+P shortcut: " + registered.error().text());
  }

  // The panel exists, on its start page, before the relay is spawned.
  window::SIDEPANEL_STARTING.store(true);
  window::show_sidepanel(app, config.port);

  auto supervised = spawn_task(
      [hooks, state]() mutable {
        sidecar::start_and_supervise(*hooks, std::static_pointer_cast<sidecar::RelayShared>(state));
      },
      "supervision");
  if (!supervised) log::error(log::kApp, "Failed to start the supervision loop: " + supervised.error().text());
}

void on_run_event(shell::Application& app, shell::RunEvent event) {
  if (event == shell::RunEvent::Resumed) {
    log::info(log::kApp, "System resumed from sleep — sending SYSTEM_WAKE to sidecar");
    auto state = app.state<AppStateSlot>()->get();
    if (!state) return;
    auto sent = spawn_task(
        [state] {
          std::lock_guard lock(state->manager_mutex);
          if (auto result = state->manager.send(ipc::IpcCommand::SystemWake{}); !result) {
            log::warn(log::kApp, "Failed to send SYSTEM_WAKE to sidecar: " + result.error().text());
          }
        },
        "wake-sender");
    (void)sent;
    return;
  }
  if (event == shell::RunEvent::ExitRequested) {
    // Asked to end (SIGTERM or SIGINT): stop the relay like the tray's quit
    // does, off the main thread, then leave the main loop.
    auto state = app.state<AppStateSlot>()->get();
    if (!state) {
      app.exit(0);
      return;
    }
    state->stop_requested.exchange(true);
    auto stopping = spawn_task(
        [state, &app] {
          {
            std::lock_guard lock(state->manager_mutex);
            state->manager.stop(std::chrono::seconds(3));
          }
          app.exit(0);
        },
        "shutdown");
    if (!stopping) app.exit(0);
  }
}

}  // namespace velmor
