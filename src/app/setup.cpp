#include "app/setup.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/arguments.hpp"
#include "app/hub_install.hpp"
#include "app/linux_scheme.hpp"
#include "base/exit_deadline.hpp"
#include "base/task.hpp"
#include "browser/browser.hpp"
#include "disclosure/host_disclosure.hpp"
#include "log/log.hpp"
#include "notifications/notifications.hpp"
#include "overlay/installed_version.hpp"
#include "overlay/spawn_decision.hpp"
#include "power/power_monitor.hpp"
#include "shell/application.hpp"
#include "shell/dispatch.hpp"
#include "shell/global_shortcut.hpp"
#include "shell/webview_window.hpp"
#include "sidecar/config.hpp"
#include "sidecar/relay_runtime.hpp"
#include "sidecar/spawn_env.hpp"
#include "tray/tray.hpp"
#include "updater/updater.hpp"
#include "voice/voice_dictation.hpp"
#include "window/sidepanel.hpp"
#include "window/sidepanel_services.hpp"

namespace velmor {
namespace {

[[noreturn]] void end_start_up(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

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
  // A burst of relay events (a STATUS for each of thousands of ports) asks
  // for as many rebuilds: one at a time waits on the main loop and reads the
  // state as it is when it runs, so a burst costs one or two, and the event
  // loop reads on meanwhile. On the main loop the rebuild takes the portal's
  // last colour scheme; the status poll asks it afresh.
  auto rebuild_posted = std::make_shared<std::atomic<bool>>(false);
  hooks->rebuild_tray = [&app, rebuild_posted] {
    if (rebuild_posted->exchange(true)) return;
    shell::post([&app, rebuild_posted] {
      rebuild_posted->store(false);
      if (auto state = app.state<AppStateSlot>()->get()) tray::rebuild_tray_menu(app, *state);
    });
  };
  hooks->notify_user = [](const std::string& title, const std::string& body,
                          const std::optional<std::string>& thread_id) {
    notifications::present_notification(title, body, thread_id);
  };
  hooks->voice_transcription = [&app](const std::string& text, float confidence) {
    return deliver_voice_transcription([&app](const std::string& script) { eval_in_app_webviews(app, script); },
                                       text, confidence);
  };
  return hooks;
}

namespace {

// The relay's loops answer tab requests through the built-in browser, which
// lives as long as they do.
std::shared_ptr<const sidecar::RelayHooks> with_browser(const sidecar::RelayHooks& base,
                                                        std::shared_ptr<browser::Browser> tabs) {
  auto hooks = std::make_shared<sidecar::RelayHooks>(base);
  hooks->browser_command = [tabs](const ipc::IpcEvent& event) {
    // Every event passes here before the next is read: a port the relay
    // announces is guarded before its next tab request is looked at.
    tabs->guard_announced_ports(event);
    return browser::browser_tab_command(*tabs, event);
  };
  hooks->eval_in_tab = [tabs](ipc::IpcEvent::BrowserEvalScript&& request) {
    browser::run_tab_eval(tabs, std::move(request));
  };
  hooks->close_orphan_tabs = [tabs] { return browser::close_orphan_tabs(*tabs); };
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
  if (auto registered = linux_scheme::register_velmor_scheme_if_appimage()) {
    log::info(log::kApp, "AppImage velmor:// scheme registration",
              {log::display("outcome", linux_scheme::debug(*registered))});
  } else {
    log::warn(log::kApp, "AppImage velmor:// scheme registration failed: " + registered.error().text());
  }

  auto config = resolve_relay_config(app);
  auto hooks = make_relay_hooks(app);

  if (wants_installed_version(process_arguments())) {
    const auto choice = sidecar_overlay::use_installed_version(config.data_dir, std::chrono::system_clock::now());
    log::warn(log::kApp, "Launched with --use-installed-version: current publish condemned",
              {log::display("choice", log::clip_for_log(sidecar_overlay::debug(choice)))});
    sidecar::show_installed_version_result(*hooks, choice);
  }

  log::info(log::kApp, "Resolved sidecar config",
            {log::display("node", config.node.string()), log::display("bundle", config.bundle.string()),
             log::field("ui_dist", config.ui_dist ? std::optional(config.ui_dist->string()) : std::nullopt),
             log::field("port", config.port)});

  auto state = std::make_shared<AppState>(config, manager_options());
  app.state<AppStateSlot>()->store(state);
  hooks = with_browser(*hooks, std::make_shared<browser::Browser>(app, state));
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
    services->document_started = [] { hub_install_document_started(); };
    services->document_finished = [&app] { hub_install_document_finished(app); };
  }

  tray::setup_tray(app, state, hooks);

  if (auto checks = spawn_task([&app, state, hooks] { updater::start_periodic_update_checks(app, state, hooks); },
                               "update-schedule");
      !checks) {
    log::error(log::kApp, "Failed to start the update checks: " + checks.error().text());
  }

  if (auto dictation = start_voice_dictation(app); !dictation) end_start_up(dictation.error().text());

  if (auto registered = shell::register_global_shortcut("CmdOrCtrl+Shift+P",
                                                        [&app, state](shell::ShortcutState pressed) {
                                                          if (pressed != shell::ShortcutState::Pressed) return;
                                                          window::toggle_sidepanel(app, sidecar::relay_ports(*state).front());
                                                          tray::rebuild_tray_menu(app, *state);
                                                        });
      !registered) {
    log::warn(log::kApp, "Failed to register Cmd+Shift+P shortcut: " + registered.error().text());
  }

  // Also receives the links this process was started with, kept by the shell
  // until now: a cold start from a link reaches the panel like a later link.
  // They are forwarded from the main loop, once this hook has created the
  // panel on its starting page.
  app.deep_links().listen([&app](const std::vector<std::string>& urls) {
    shell::post([&app, urls] {
      for (const auto& url : urls) {
        if (url.starts_with("velmor://")) forward_hub_install_url(app, url);
      }
    });
  });

  tray::start_status_poll(app, state);

  // The panel exists, on its start page, before the relay is spawned. (Not
  // earlier: a READY during the web engine's launch of its helper processes
  // lets a terminal's Ctrl-C reach a helper mid-launch, which the engine
  // does not survive.)
  window::SIDEPANEL_STARTING.store(true);
  window::show_sidepanel(app, config.port);

  auto supervised = spawn_task(
      [hooks, state]() mutable {
        sidecar::start_and_supervise(*hooks, std::static_pointer_cast<sidecar::RelayShared>(state));
      },
      "supervision");
  if (!supervised) log::error(log::kApp, "Failed to start the supervision loop: " + supervised.error().text());

  // Wake detection runs for the rest of the process: dropping the handle
  // leaves its thread running, and nothing ever stops it.
  auto monitor = power::start_power_monitor(std::static_pointer_cast<sidecar::RelayShared>(state));
  if (!monitor) end_start_up(monitor.error().text());
}

namespace {

// From a request to end (a termination signal) to the end of the process.
constexpr std::chrono::seconds kExitBound{10};

// Started by the first request to end and never met: the process ends
// before it passes or when it does.
void start_exit_deadline(const shell::Application& app) {
  static std::once_flag started;
  std::call_once(started, [&app] {
    const auto bound = std::chrono::duration_cast<std::chrono::seconds>(kExitBound).count();
    log::warn(log::kApp, fmt::format("Ending; the program ends within {} seconds", bound));
    // Never destroyed: destroying it would wait for the deadline. Held in a
    // process-wide slot for the rest of the process.
    static const auto* const deadline = new ExitDeadline(
        kExitBound, fmt::format("{} did not end within {} seconds of the request to end; ending now.",
                                app.context().config.product_name, bound));
    (void)deadline;
  });
}

}  // namespace

void on_run_event(shell::Application& app, shell::RunEvent event) {
  if (event == shell::RunEvent::Resumed) {
    // The shell raises no resume event of its own on Linux: resumes reach the
    // relay through the power monitor. A shell that learns of resumes from
    // logind too must not report them here, or each wake would be sent twice.
    log::info(log::kApp, "System resumed from sleep — sending SYSTEM_WAKE to sidecar");
    auto state = app.state<AppStateSlot>()->get();
    if (!state) return;
    // Queued for the relay without its manager's lock: nothing here waits.
    if (auto result = state->manager.outbox().send(ipc::IpcCommand::SystemWake{});
        !result && !result.error().said()) {
      log::warn(log::kApp, "Failed to send SYSTEM_WAKE to sidecar: " + result.error().text());
    }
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
    // The stop below waits for the manager, which a start's back-off holds
    // for up to 16 s, and a loop that hangs never gets this far again: the
    // program ends within a bound of its own either way.
    start_exit_deadline(app);
    state->quitting.store(true);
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
