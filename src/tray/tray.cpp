/*
 * Wires the tray icon to the relay's shared state. setup_tray creates the icon, and the icon's
 * menu handler routes every clicked id through handle_tray_menu_event. rebuild_tray_menu turns a
 * copy of ServerState and locally gathered facts into a fresh menu and image. Reads of the shared
 * state take state_mutex only around the read. Actions that may block run on named spawned tasks,
 * and a task that fails to start is only logged. start_status_poll runs the poll loop on its own
 * task and hands it a callback that rebuilds the menu.
 */
#include "tray/tray.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/task.hpp"
#include "base/timestamp.hpp"
#include "log/log.hpp"
#include "log/log_directory.hpp"
#include "power/home_hub_settings.hpp"
#include "power/sleep_inhibit.hpp"
#include "shell/application.hpp"
#include "shell/autostart.hpp"
#include "shell/clipboard.hpp"
#include "shell/dispatch.hpp"
#include "shell/opener.hpp"
#include "shell/tray_icon.hpp"
#include "tray/color_scheme.hpp"
#include "tray/debug_log.hpp"
#include "tray/home_hub.hpp"
#include "tray/host_address.hpp"
#include "tray/log_target.hpp"
#include "tray/menu_model.hpp"
#include "tray/status_poll.hpp"
#include "tray/tray_images.hpp"
#include "updater/updater.hpp"
#include "window/sidepanel.hpp"

namespace velmor::tray {
namespace {

// Gives the Home Hub actions a rebuild callback that holds only a weak reference, so a callback
// that outlives the shared state does nothing instead of using a destroyed object. `app` is
// captured by reference and must outlive the callback.
RebuildMenu rebuilder(shell::Application& app, const std::shared_ptr<sidecar::RelayShared>& state) {
  std::weak_ptr<sidecar::RelayShared> weak = state;
  return [&app, weak] {
    if (auto held = weak.lock()) rebuild_tray_menu(app, *held);
  };
}

// Returns a snapshot taken under the lock; the port may change as soon as the lock is released.
std::uint16_t relay_port(sidecar::RelayShared& state) {
  std::lock_guard lock(state.state_mutex);
  return state.state.port;
}

// The HTTPS port, or the relay port plus one while the relay has not said.
std::uint16_t https_port(const ServerState& s) { return s.https_port.value_or(static_cast<std::uint16_t>(s.port + 1)); }

// When the task cannot be started, the error is logged and the action has no other effect.
void spawn_or_log(std::move_only_function<void()> work, std::string_view name) {
  if (auto started = spawn_task(std::move(work), name); !started) log::error(kTrayTarget, started.error().text());
}

// The state pointer is captured by value so it stays alive on the task. Both flags are set before
// the manager is stopped. The stop waits up to 8 seconds under manager_mutex and its result is
// ignored, so the application exits even when the stop fails.
void quit(shell::Application& app, const std::shared_ptr<sidecar::RelayShared>& state) {
  spawn_or_log(
      [&app, state] {
        state->quitting.store(true);
        state->stop_requested.exchange(true);
        {
          std::lock_guard lock(state->manager_mutex);
          (void)state->manager.stop(std::chrono::seconds(8));
        }
        app.exit(0);
      },
      "tray-quit");
}

void copy_network_address(sidecar::RelayShared& state) {
  std::string url;
  {
    std::lock_guard lock(state.state_mutex);
    const auto& s = state.state;
    const std::string ip = get_local_ip();
    url = s.https_enabled ? fmt::format("https://{}:{}", ip, https_port(s)) : fmt::format("http://{}:{}", ip, s.port);
  }
  (void)shell::set_clipboard_text(std::move(url));
}

// Converts the log directory to a file URI and hands it to the default handler. When either step
// fails, its reason (the GError message or the launch error) is logged, and it is also shown in a
// dialog when the error_dialog hook is set.
void open_log_directory(const sidecar::RelayHooks& hooks) {
  const auto dir = log_directory();
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(dir.c_str(), nullptr, &error);
  std::string reason;
  if (uri != nullptr) {
    auto launched = shell::launch_default_handler(uri);
    g_free(uri);
    if (launched) return;
    reason = launched.error().text();
  } else {
    reason = error->message;
    g_error_free(error);
  }
  log::error(kTrayTarget, fmt::format("Failed to open log directory {}: {}", dir.string(), reason));
  if (hooks.error_dialog) hooks.error_dialog("Velmor", fmt::format("Couldn't open the log folder {}: {}", dir.string(), reason));
}

}  // namespace

// Compares the id against each known action in turn; an unknown id matches nothing. Restart,
// switching to the installed version and copying the debug log run on spawned tasks that capture
// both shared pointers by value. The other actions run on the calling thread.
void handle_tray_menu_event(shell::Application& app, const std::shared_ptr<sidecar::RelayShared>& state,
                            const std::shared_ptr<const sidecar::RelayHooks>& hooks, const std::string& id) {
  if (id == "quit") {
    quit(app, state);
  } else if (id == "toggle_sidebar") {
    window::toggle_sidepanel(app, relay_port(*state));
    // The menu shows the panel's visibility, so it is rebuilt at once instead of waiting for the
    // next poll.
    rebuild_tray_menu(app, *state);
  } else if (id == "network") {
    copy_network_address(*state);
  } else if (id == "open_browser_http") {
    shell::open_in_default_handler(fmt::format("http://localhost:{}", relay_port(*state)));
  } else if (id == "open_browser_https") {
    std::uint16_t port = 0;
    {
      std::lock_guard lock(state->state_mutex);
      port = https_port(state->state);
    }
    shell::open_in_default_handler(fmt::format("https://localhost:{}", port));
  } else if (id == "restart_server") {
    spawn_or_log([hooks, state] { sidecar::restart_sidecar(*hooks, state, {}); }, "tray-restart");
  } else if (id == "use_installed_version") {
    spawn_or_log([hooks, state] { sidecar::use_installed_version_now(*hooks, state); }, "tray-installed");
  } else if (id == "view_logs") {
    open_log_directory(*hooks);
  } else if (id == "copy_debug_log") {
    spawn_or_log([hooks, state] { copy_debug_log(state, *hooks); }, "tray-debug-log");
  } else if (id == "check_updates") {
    updater::check_for_updates(app, state, hooks);
  } else if (id == "home_hub_toggle") {
    toggle_home_hub(app, state, rebuilder(app, state));
  } else if (id == "home_hub_launch_at_login") {
    toggle_launch_at_login(app, state, rebuilder(app, state));
  } else if (id == "home_hub_prevent_sleep") {
    prevent_sleep_clicked(app, state, rebuilder(app, state));
  }
}

void rebuild_tray_menu(shell::Application& app, sidecar::RelayShared& state) {
  // The immediately invoked lambda releases state_mutex before the slower local queries below run.
  ServerState copy = [&] {
    std::lock_guard lock(state.state_mutex);
    return state.state;
  }();

  // These facts are gathered on the calling thread, which may block; only what needs the
  // application is deferred to `finish`.
  MenuFacts facts;
  facts.now_ms = ms_since_epoch(std::chrono::system_clock::now());
  facts.local_ip = get_local_ip();
  facts.home_hub_enabled = power::HomeHubSettings::load().homeHubEnabled;
  facts.sleep_prevention_active = power::is_sleep_prevention_active();
  facts.mac_address = local_mac_address();
  // On the main thread (a menu action, the shortcut) the portal is not asked
  // again: a silent one would freeze the desktop side for its time-out.
  const bool dark = shell::on_main_thread() ? last_known_taskbar_dark() : taskbar_is_dark();

  // What needs the application runs on the main thread: a worker's rebuild
  // may race the end of the main loop (a relay's STOPPED at quit), and a
  // posted step never runs once the loop has ended, while the application
  // is being torn down.
  auto finish = [&app, copy = std::move(copy), facts = std::move(facts), dark]() mutable {
    // Read inside `finish`, so it runs on the main thread together with the menu update.
    facts.sidepanel_visible = window::is_sidepanel_visible(app);
    // The registration itself, not the stored choice: it may have been
    // removed outside the program.
    const auto login_start =
        shell::LaunchAtLogin::for_current_process(app.context().config.product_name).is_enabled();
    // A failed or empty answer from the registration query counts as not enabled.
    facts.launch_at_login = login_start && *login_start;
    auto menu = build_tray_menu(copy, facts);
    // The icon is checked on the main thread immediately before it is used.
    if (!shell::tray_icon_exists(kTrayIconId)) return;
    shell::set_tray_menu(kTrayIconId, std::move(menu));
    // An empty image, from a missing resource, leaves the current image in place.
    if (auto png = tray_image_png(tray_image_index(copy, dark)); !png.empty()) {
      shell::set_tray_image(kTrayIconId, std::move(png));
    }
  };
  // `finish` owns its copies of the state and the facts, so it can be posted and run after this
  // function has returned.
  if (shell::on_main_thread()) {
    finish();
  } else {
    shell::post(std::move(finish));
  }
}

void setup_tray(shell::Application& app, const std::shared_ptr<sidecar::RelayShared>& state,
                std::shared_ptr<const sidecar::RelayHooks> hooks) {
  shell::TrayIconOptions options;
  options.id = kTrayIconId;
  options.tooltip = "Velmor";
  // Starts with an idle image (3 on a dark taskbar, 2 on a light one) before any state is read;
  // the rebuild below sets the image from the state.
  options.png = tray_image_png(taskbar_is_dark() ? 3 : 2);
  options.on_menu_event = [&app, state, hooks](const std::string& id) {
    handle_tray_menu_event(app, state, hooks, id);
  };
  // A failure is logged, written to stderr, and then ends the process with status 1.
  if (auto created = shell::create_tray_icon(std::move(options)); !created) {
    log::error(kTrayTarget, "failed to build tray icon: " + created.error().text());
    std::fprintf(stderr, "failed to build tray icon\n");
    std::exit(1);
  }
  // Applied before the first rebuild, because the rebuild reads whether sleep prevention is
  // active.
  power::apply_persisted_settings_on_startup();
  rebuild_tray_menu(app, *state);
}

void start_status_poll(shell::Application& app, const std::shared_ptr<sidecar::RelayShared>& state) {
  spawn_or_log(
      [&app, state] {
        // `state` here is the task lambda's own captured pointer, so the reference stays valid for
        // as long as the poll loop runs.
        auto rebuild = [&app, &state] { rebuild_tray_menu(app, *state); };
        poll_http_status(state, rebuild);
      },
      "tray-poll");
}

void show_info_dialog(shell::Application& app, const std::string& title, const std::string& message) {
  app.dialogs().message(shell::DialogKind::Info, title, message);
}

}  // namespace velmor::tray
