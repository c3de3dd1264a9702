/*
 * Builds the desktop side of an update check and starts checks. make_host fills an UpdateHost
 * whose callbacks reach the application's dialogs, the tray icon, the AppImage client and the
 * restart. check_for_updates runs one manual check on a task of its own, and
 * start_periodic_update_checks runs the schedule on the calling thread. Both go through
 * run_update_check, so they share its in-flight guard.
 */
#include "updater/updater.hpp"

#include <thread>

#include "base/task.hpp"
#include "base/user_environment.hpp"
#include "generated/app_config.hpp"
#include "log/log.hpp"
#include "shell/application.hpp"
#include "shell/tray_icon.hpp"
#include "updater/appimage_client.hpp"
#include "updater/restart.hpp"
#include "updater/schedule.hpp"
#include "updater/settings.hpp"
#include "updater/update_check.hpp"

namespace velmor::updater {
namespace {

constexpr const char* kTrayIconId = "main";

// Settings are built again for every client, so the environment is read at each check. Only the
// first configured endpoint is used, and an empty endpoint is passed when none is configured.
UpdaterSettings current_settings(const shell::Application& app) {
  const auto& config = app.context().config;
  return updater_settings(environment_variable, config.update_endpoints.empty() ? "" : config.update_endpoints.front(),
                          config.update_pubkey);
}

// The relay was stopped for a restart that did not happen: it runs again
// under supervision, as it would after any other failed update.
void resume_relay(const std::shared_ptr<sidecar::RelayShared>& relay,
                  const std::shared_ptr<const sidecar::RelayHooks>& hooks) {
  // A null relay means none was stopped, and without hooks its supervision cannot be restarted, so
  // there is nothing to resume.
  if (!relay || !hooks) return;
  log::warn(kLogTarget, "The new version did not start; starting the relay again");
  auto supervised = spawn_task([relay, hooks] { sidecar::resume_supervision(*hooks, relay); }, "supervision");
  if (!supervised) log::error(kLogTarget, "Failed to start the supervision loop: " + supervised.error().text());
}

UpdateHost make_host(shell::Application& app, std::shared_ptr<sidecar::RelayShared> relay,
                     std::shared_ptr<const sidecar::RelayHooks> hooks) {
  UpdateHost host;
  host.product_name = std::string(config::kShortName);
  host.current_version = app.context().package.version.text();
  // The version is copied into the lambda. app is held by reference, so the application must
  // outlive every copy of the host.
  host.make_client = [&app, version = host.current_version] {
    return make_appimage_client(current_settings(app), version, environment_variable("APPIMAGE"));
  };
  host.message = [&app](shell::DialogKind kind, const std::string& title, const std::string& text) {
    app.dialogs().message(kind, title, text);
  };
  host.ask = [&app](const std::string& title, const std::string& text, const std::string& accept,
                    const std::string& reject) { return app.dialogs().ask(title, text, accept, reject); };
  // Chunks arrive far more often than the text changes; the panel is told
  // only of changes. One check runs at a time, and every download ends by
  // setting the plain product name, so the remembered text cannot go stale.
  host.set_tooltip = [last = std::make_shared<std::string>()](const std::string& text) {
    // Every copy of the host shares this one remembered text through the shared pointer, including
    // the copy moved into the check's task.
    if (text == *last) return;
    *last = text;
    shell::set_tray_tooltip(kTrayIconId, text);
  };
  host.restart = [relay, hooks]() -> Status {
    // The running image's path comes from APPIMAGE and is the file handed to restart_into. Without
    // it, no restart is tried.
    auto appimage = environment_variable("APPIMAGE");
    if (!appimage) return fail("the AppImage to restart is unknown");
    // resume_relay is the fallback that restart_into gets for when the new version cannot be
    // started.
    return restart_into(*appimage, own_arguments(), relay, [&relay, &hooks] { resume_relay(relay, hooks); });
  };
  return host;
}

}  // namespace

void check_for_updates(shell::Application& app, std::shared_ptr<sidecar::RelayShared> relay,
                       std::shared_ptr<const sidecar::RelayHooks> hooks) {
  auto spawned = spawn_task(
      [host = make_host(app, std::move(relay), std::move(hooks))] {
        run_update_check(host, UpdateTrigger::Manual);
      },
      "update-check");
  // When the task cannot be spawned, run_update_check never runs. The in-flight flag is then never
  // set, and the failure is only logged.
  if (!spawned) log::error(kLogTarget, "Update check failed: " + spawned.error().text());
}

void start_periodic_update_checks(shell::Application& app, std::shared_ptr<sidecar::RelayShared> relay,
                                  std::shared_ptr<const sidecar::RelayHooks> hooks) {
  // The host is a local that the schedule callback captures by reference. This holds because
  // run_check_schedule does not return.
  const auto host = make_host(app, std::move(relay), std::move(hooks));
  const ScheduleClock clock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep_for =
          [](std::chrono::steady_clock::duration delay) {
            std::this_thread::sleep_for(delay);
            // Every sleep runs its full length and reports true, so nothing here cuts a wait
            // short.
            return true;
          },
  };
  run_check_schedule(clock, current_settings(app).first_check_delay,
                     [&host] { run_update_check(host, UpdateTrigger::Scheduled); });
}

}  // namespace velmor::updater
