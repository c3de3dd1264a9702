// The Home Hub submenu's actions: the mode switch, Launch at Login and Prevent
// System Sleep. The item actions run on the main thread and return at once;
// the work that waits (taking the inhibitor, the confirmation dialog) runs in
// tasks of its own.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "tray/home_hub_settings.hpp"

namespace velmor::shell {
class Application;
}
namespace velmor::sidecar {
struct RelayShared;
}

namespace velmor::tray {

// Rebuilds the tray menu; callable from any thread.
using RebuildMenu = std::function<void()>;

// Everything the actions reach, so that their decisions can be tested alone.
struct HomeHubServices {
  std::function<HomeHubSettings()> load_settings;
  std::function<void(const HomeHubSettings&)> save_settings;

  std::function<Result<bool>()> login_start_enabled;
  std::function<Status()> enable_login_start;
  std::function<Status()> disable_login_start;

  std::function<Status()> enable_sleep_prevention;
  std::function<void()> disable_sleep_prevention;
  std::function<bool()> is_sleep_prevention_active;

  // Non-blocking one-button dialogs.
  std::function<void(const std::string& title, const std::string& text)> info_dialog;
  std::function<void(const std::string& title, const std::string& text)> error_dialog;
  // Two buttons; the future is true for `accept`, false otherwise (a lost
  // answer, a broken promise, counts as false).
  std::function<std::future<bool>(const std::string& title, const std::string& text, const std::string& accept,
                                  const std::string& reject)>
      ask;

  RebuildMenu rebuild_menu;
  // Runs work in the background; returns false when it could not be started.
  std::function<bool(std::function<void()> work, const char* name)> spawn;
};

// The real services for the running program.
std::shared_ptr<const HomeHubServices> home_hub_services(shell::Application& app, RebuildMenu rebuild_menu);

inline constexpr const char* kHomeHubEnabledTitle = "Home Hub Mode Enabled";
inline constexpr const char* kHomeHubEnabledText =
    "Velmor will now run as a home hub server.\n\nEnable \"Launch at Login\" to start automatically.\nEnable "
    "\"Prevent System Sleep\" to keep the server always available.\n\nFor Wake-on-LAN support, enable "
    "wake-for-network-access in your system's power settings.";
inline constexpr const char* kPreventSleepTitle = "Prevent System Sleep";
inline constexpr const char* kPreventSleepText =
    "This will prevent your computer from sleeping while Velmor is running.\n\nThe display may still turn off, but "
    "the system will stay awake to keep the server available.\n\nNote: this increases power consumption.";

// Item home_hub_toggle. Saves the flipped mode first; switching off releases
// the inhibitor and rebuilds the menu, switching on spawns the enable task.
void toggle_home_hub(const std::shared_ptr<const HomeHubServices>& services);
// Item home_hub_launch_at_login.
void toggle_launch_at_login(const std::shared_ptr<const HomeHubServices>& services);
// Item home_hub_prevent_sleep: nothing while Home Hub is off, else spawns the
// confirmation task with the inhibitor's state at the click.
void prevent_sleep_clicked(const std::shared_ptr<const HomeHubServices>& services);

// The tasks, run by the actions above (exposed for tests).
void enable_home_hub_mode(const HomeHubServices& services, bool launch_at_login, bool prevent_sleep);
void confirm_prevent_sleep(const HomeHubServices& services, bool was_active);

// The same actions for the tray's menu handler, over the application.
// `rebuild_menu` rebuilds the tray menu (it may be called from a worker).
void toggle_home_hub(shell::Application& app, const std::shared_ptr<sidecar::RelayShared>& state,
                     RebuildMenu rebuild_menu);
void toggle_launch_at_login(shell::Application& app, const std::shared_ptr<sidecar::RelayShared>& state,
                            RebuildMenu rebuild_menu);
void prevent_sleep_clicked(shell::Application& app, const std::shared_ptr<sidecar::RelayShared>& state,
                           RebuildMenu rebuild_menu);

}  // namespace velmor::tray
