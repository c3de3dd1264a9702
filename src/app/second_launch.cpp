/*
 * Turns a second process's command line into a list of steps and carries them out on the running
 * instance. second_launch_steps builds the list of variant steps, debug renders it for the log,
 * and run_second_launch_step sends each step through std::visit to a helper. The helpers read the
 * shared AppState from its slot; if setup has not stored the state yet, they only log a warning.
 * Switching to the installed version runs on a spawned task, because it waits on the relay
 * manager.
 */
#include "app/second_launch.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "app/arguments.hpp"
#include "app/hub_install.hpp"
#include "app/setup.hpp"
#include "base/task.hpp"
#include "log/log.hpp"
#include "shell/application.hpp"
#include "sidecar/relay_runtime.hpp"
#include "tray/tray.hpp"
#include "window/sidepanel.hpp"

namespace velmor {
namespace {

constexpr std::string_view kLinkPrefix = "velmor://";

// Merges the lambdas into one visitor, so that each alternative of the variant reaches its own
// call operator.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

// Null when the slot is absent or setup has not stored the state yet.
std::shared_ptr<AppState> shared_state(shell::Application& app) {
  auto slot = app.state<AppStateSlot>();
  return slot ? slot->get() : nullptr;
}

void show_window(shell::Application& app) {
  auto state = shared_state(app);
  if (!state) {
    log::warn(log::kApp, "A second launch arrived before setup; the starting window will show");
    return;
  }
  // The panel is pointed at the first of the relay's ports.
  window::show_sidepanel(app, sidecar::relay_ports(*state).front());
  // The tray's "Show Sidebar"/"Hide Sidebar" entry follows the panel.
  tray::rebuild_tray_menu(app, *state);
}

void use_installed_version(shell::Application& app) {
  auto state = shared_state(app);
  if (!state) {
    log::warn(log::kApp, "--use-installed-version arrived before setup; ignored");
    return;
  }
  // The task captures copies of the hooks and state pointers, so both stay alive as long as the
  // task runs.
  auto hooks = make_relay_hooks(app);
  // Stopping and starting the relay waits on the manager; never on the main thread.
  auto started = spawn_task(
      [hooks, state] { sidecar::use_installed_version_now(*hooks, std::static_pointer_cast<sidecar::RelayShared>(state)); },
      "installed-version");
  // A task that fails to start is only logged; the second process is not told.
  if (!started) log::error(log::kApp, "Failed to switch to the installed version: " + started.error().text());
}

}  // namespace

std::vector<SecondLaunchStep> second_launch_steps(const std::vector<std::string>& args) {
  std::vector<SecondLaunchStep> steps{ShowWindow{}};
  // With no arguments at all there is nothing to scan, but the window is still shown.
  if (args.empty()) return steps;
  for (auto it = args.begin() + 1; it != args.end(); ++it) {
    if (it->size() > 8 && it->starts_with(kLinkPrefix)) steps.emplace_back(std::in_place_type<ForwardHubLink>, *it);
  }
  // Added after all links, wherever the flag stood on the command line.
  if (wants_installed_version(args)) steps.emplace_back(std::in_place_type<UseInstalledVersion>);
  return steps;
}

std::string debug(const std::vector<SecondLaunchStep>& steps) {
  std::string out = "[";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i) out += ", ";
    out += std::visit(overloaded{
                          [](const ShowWindow&) { return std::string("ShowWindow"); },
                          [](const ForwardHubLink& link) { return "ForwardHubLink(" + log::debug(link.url) + ")"; },
                          [](const UseInstalledVersion&) { return std::string("UseInstalledVersion"); },
                      },
                      steps[i]);
  }
  return out + "]";
}

void run_second_launch_step(shell::Application& app, const SecondLaunchStep& step) {
  std::visit(overloaded{
                 [&app](const ShowWindow&) { show_window(app); },
                 [&app](const ForwardHubLink& link) { forward_hub_install_url(app, link.url); },
                 [&app](const UseInstalledVersion&) { use_installed_version(app); },
             },
             step);
}

void on_second_launch(shell::Application& app, const std::vector<std::string>& args, const std::string& /*cwd*/) {
  const auto steps = second_launch_steps(args);
  log::info(log::kApp, "Another instance was launched; this one acts for it",
            {log::display("steps", log::clip_for_log(debug(steps)))});
  // Steps run in list order, so the panel is shown before any link is forwarded.
  for (const auto& step : steps) run_second_launch_step(app, step);
}

}  // namespace velmor
