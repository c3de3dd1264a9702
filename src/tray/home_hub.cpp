/*
 * Runs the Home Hub submenu's actions against a HomeHubServices table of function objects. Tests
 * can pass fakes, and home_hub_services fills the table with the real settings store, login
 * registration, sleep inhibitor, dialogs and task spawner. Each action loads and saves the
 * settings record. It decides what to do, hands any waiting work to `spawn`, and runs that work
 * inline if no task could start. Every path ends by rebuilding the menu. The settings record is
 * the only shared state, and code that may run after other changes reloads it rather than trusting
 * an earlier copy. The overloads taking an Application build a fresh table for each click.
 */
#include "tray/home_hub.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/task.hpp"
#include "log/log.hpp"
#include "power/sleep_inhibit.hpp"
#include "shell/application.hpp"
#include "shell/autostart.hpp"
#include "tray/log_target.hpp"
#include "tray/tray.hpp"

namespace velmor::tray {
namespace {

// `work` is passed to `spawn` as an lvalue, so `spawn` gets a copy. The original is still intact
// for the inline fallback.
void start_or_run(const HomeHubServices& services, std::function<void()> work, const char* name) {
  // A task that cannot start still has to happen: the user asked for it.
  if (!services.spawn(work, name)) work();
}

}  // namespace

void toggle_home_hub(const std::shared_ptr<const HomeHubServices>& services) {
  auto settings = services->load_settings();
  const bool was_on = settings.homeHubEnabled;
  settings.homeHubEnabled = !was_on;
  // The flipped mode is saved before any other step. enable_home_hub_mode relies on this order
  // when it re-reads the mode around taking the inhibitor.
  services->save_settings(settings);

  if (was_on) {
    // Switching off releases the inhibitor only after the save, which is the order the enable
    // task's second check expects.
    services->disable_sleep_prevention();
    services->rebuild_menu();
    return;
  }
  // The lambda holds the shared_ptr, so the services outlive this call when the task runs later.
  // It also carries the two flags from the settings just saved.
  start_or_run(
      *services,
      [services, launch = settings.launchAtLogin, prevent = settings.preventSleep] {
        enable_home_hub_mode(*services, launch, prevent);
      },
      "home-hub-enable");
}

void enable_home_hub_mode(const HomeHubServices& services, bool launch_at_login, bool prevent_sleep) {
  if (launch_at_login) {
    // A failed re-registration is only logged, and the mode stays on.
    if (auto enabled = services.enable_login_start(); !enabled) {
      log::warn(kTrayTarget, fmt::format("Failed to re-register launch at login: {}", enabled.error().text()));
    }
  }
  // The mode may be switched off again while this task runs. Its switch-off
  // saves the mode before it releases the inhibitor, so reading the mode
  // before and after the take means an inhibitor is never left held with
  // Home Hub off, where nothing would release it.
  if (prevent_sleep && services.load_settings().homeHubEnabled) {
    // A failure here is only logged, with no dialog, and the saved preventSleep is left as it was.
    if (auto taken = services.enable_sleep_prevention(); !taken) {
      log::error(kTrayTarget, fmt::format("Failed to re-acquire sleep prevention: {}", taken.error().text()));
    } else if (!services.load_settings().homeHubEnabled) {
      services.disable_sleep_prevention();
    }
  }
  // The dialog and the rebuild follow whichever of the steps above succeeded or failed.
  services.info_dialog(kHomeHubEnabledTitle, kHomeHubEnabledText);
  services.rebuild_menu();
}

void toggle_launch_at_login(const std::shared_ptr<const HomeHubServices>& services) {
  // A failed query counts as off, so the click tries to turn login start on.
  const auto queried = services->login_start_enabled();
  const bool currently_on = queried && *queried;
  // The action asks for the opposite of the state just queried.
  const auto changed = currently_on ? services->disable_login_start() : services->enable_login_start();
  if (changed) {
    // Settings are written only after the system change succeeds, so launchAtLogin records the new
    // state. On failure the settings stay as they were.
    auto settings = services->load_settings();
    settings.launchAtLogin = !currently_on;
    services->save_settings(settings);
  } else {
    log::error(kTrayTarget, fmt::format("Failed to update launch-at-login: {}", changed.error().text()));
    // The error is both logged and shown to the user, and the menu is still rebuilt afterwards so
    // it reflects the real state.
    services->error_dialog("Velmor", fmt::format("Couldn't update Launch at Login: {}", changed.error().text()));
  }
  services->rebuild_menu();
}

void prevent_sleep_clicked(const std::shared_ptr<const HomeHubServices>& services) {
  // Prevent System Sleep receives facts.home_hub_enabled in the menu model. This check makes a
  // click while the mode is off do nothing.
  if (!services->load_settings().homeHubEnabled) return;
  // The inhibitor's state is sampled here at the click and passed to the task, which acts on that
  // value.
  const bool was_active = services->is_sleep_prevention_active();
  start_or_run(
      *services, [services, was_active] { confirm_prevent_sleep(*services, was_active); }, "prevent-sleep");
}

void confirm_prevent_sleep(const HomeHubServices& services, bool was_active) {
  // Releasing the inhibitor needs no confirmation. preventSleep is saved as false after the
  // release.
  if (was_active) {
    services.disable_sleep_prevention();
    auto settings = services.load_settings();
    settings.preventSleep = false;
    services.save_settings(settings);
    services.rebuild_menu();
    return;
  }

  bool confirmed = false;
  try {
    // get() blocks until the user answers, which is why this runs in its own task and not on the
    // main thread.
    confirmed = services.ask(kPreventSleepTitle, kPreventSleepText, "Enable", "Cancel").get();
  } catch (const std::future_error&) {
    confirmed = false;  // the dialog went away without an answer
  }
  // On Cancel nothing changes, and only the menu rebuild below happens.
  if (confirmed) {
    if (auto taken = services.enable_sleep_prevention(); taken) {
      // Read after the answer: the other keys may have changed while the
      // dialog was open, and only preventSleep is this dialog's to write.
      auto settings = services.load_settings();
      settings.preventSleep = true;
      services.save_settings(settings);
    } else {
      log::error(kTrayTarget, fmt::format("Failed to enable sleep prevention: {}", taken.error().text()));
      services.error_dialog("Velmor", fmt::format("Couldn't prevent system sleep: {}", taken.error().text()));
    }
  }
  services.rebuild_menu();
}

std::shared_ptr<const HomeHubServices> home_hub_services(shell::Application& app, RebuildMenu rebuild_menu) {
  auto services = std::make_shared<HomeHubServices>();
  services->load_settings = [] { return HomeHubSettings::load(); };
  services->save_settings = [](const HomeHubSettings& settings) { HomeHubSettings::save(settings); };

  // The LaunchAtLogin object is held by shared_ptr in all three login lambdas, so it lives as long
  // as the table.
  auto login = std::make_shared<const shell::LaunchAtLogin>(
      shell::LaunchAtLogin::for_current_process(app.context().config.product_name));
  services->login_start_enabled = [login] { return login->is_enabled(); };
  services->enable_login_start = [login] { return login->enable(); };
  services->disable_login_start = [login] { return login->disable(); };

  services->enable_sleep_prevention = [] { return power::enable_sleep_prevention(); };
  services->disable_sleep_prevention = [] { power::disable_sleep_prevention(); };
  services->is_sleep_prevention_active = [] { return power::is_sleep_prevention_active(); };

  // The dialog lambdas capture `app` by reference, so the Application must outlive the table and
  // any task still holding it.
  services->info_dialog = [&app](const std::string& title, const std::string& text) {
    show_info_dialog(app, title, text);
  };
  services->error_dialog = [&app](const std::string& title, const std::string& text) {
    app.dialogs().message(shell::DialogKind::Error, title, text);
  };
  services->ask = [&app](const std::string& title, const std::string& text, const std::string& accept,
                         const std::string& reject) { return app.dialogs().ask(title, text, accept, reject); };
  services->rebuild_menu = std::move(rebuild_menu);
  services->spawn = [](std::function<void()> work, const char* name) {
    // Only whether the task started is reported. The task's own handle is dropped.
    return spawn_task(std::move(work), name).has_value();
  };
  return services;
}

void toggle_home_hub(shell::Application& app, const std::shared_ptr<sidecar::RelayShared>& /*state*/,
                     RebuildMenu rebuild_menu) {
  // The relay state is not used. Each click builds a new services table around the given rebuild
  // callback.
  toggle_home_hub(home_hub_services(app, std::move(rebuild_menu)));
}

void toggle_launch_at_login(shell::Application& app, const std::shared_ptr<sidecar::RelayShared>& /*state*/,
                            RebuildMenu rebuild_menu) {
  toggle_launch_at_login(home_hub_services(app, std::move(rebuild_menu)));
}

void prevent_sleep_clicked(shell::Application& app, const std::shared_ptr<sidecar::RelayShared>& /*state*/,
                           RebuildMenu rebuild_menu) {
  prevent_sleep_clicked(home_hub_services(app, std::move(rebuild_menu)));
}

}  // namespace velmor::tray
