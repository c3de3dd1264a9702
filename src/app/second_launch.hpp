// Second launches. Only one instance runs per user: starting the program again
// hands the new command line to the running instance (the shell's
// single-instance guard), and the new process ends. The running instance then
// acts for it: it shows the side panel, forwards hub-install links and
// honours --use-installed-version.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace velmor::shell {
class Application;
}

namespace velmor {

struct ShowWindow {
  bool operator==(const ShowWindow&) const = default;
};
struct ForwardHubLink {
  std::string url;
  bool operator==(const ForwardHubLink&) const = default;
};
struct UseInstalledVersion {
  bool operator==(const UseInstalledVersion&) const = default;
};
using SecondLaunchStep = std::variant<ShowWindow, ForwardHubLink, UseInstalledVersion>;

// Always ShowWindow first, then every "velmor://" argument longer than the
// bare scheme prefix in command-line order, then at most one
// UseInstalledVersion. The program name (first argument) is never looked at.
std::vector<SecondLaunchStep> second_launch_steps(const std::vector<std::string>& args);

// "[ShowWindow, ForwardHubLink(\"velmor://...\"), UseInstalledVersion]"
std::string debug(const std::vector<SecondLaunchStep>& steps);

// Carries out one step on the running instance's behalf; reports nothing back.
void run_second_launch_step(shell::Application& app, const SecondLaunchStep& step);

// The single-instance guard's callback: the second process's arguments
// (program name first) and its working directory (not used).
void on_second_launch(shell::Application& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace velmor
