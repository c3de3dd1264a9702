// Hub-install deep links: "velmor://hub/install/<package id>?name=<display
// name>". A link is checked, the side panel is brought forward and the install
// request is handed to the side panel's page by a short script. A link can
// arrive before the page exists or while it loads, so the request waits in one
// process-wide hand-off until the panel's document reports a finished load.
//
// The hand-off runs on the main thread: links from other threads are carried
// there first, so the script is handed to the webview with no lock held.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmor::shell {
class Application;
}

namespace velmor {

struct PendingHubInstall {
  std::string package_id;                   // never empty; the path piece as it was written
  std::optional<std::string> package_name;  // the decoded `name` query value
  bool operator==(const PendingHubInstall&) const = default;
};

// None when `url` is not a hub-install link.
std::optional<PendingHubInstall> parse_hub_install_url(std::string_view url);

// The script that hands `install` to the side panel's page: its
// __velmorHubInstallFromNative when the page defines one, else parked in
// __velmorPendingHubInstall for the page to find when it starts.
std::string build_hub_install_script(const PendingHubInstall& install);

// At most one request waits; a newer link replaces an undelivered older one.
// The document is ready from a finished load of the side panel's document
// until the next load or navigation starts. Pure state: the caller delivers
// what it is given and reports how that went.
class HubInstallHandoff {
 public:
  // A link arrived: returns it when it should be delivered now.
  std::optional<PendingHubInstall> arrive(PendingHubInstall install);
  void document_started() { document_ready_ = false; }
  // Returns the waiting request, if any, to be delivered now.
  std::optional<PendingHubInstall> document_finished();
  // The outcome of delivering `install`. A success clears it, unless a newer
  // link took its place meanwhile; a failure keeps it for the next load.
  void delivered(const PendingHubInstall& install, bool succeeded);

  const std::optional<PendingHubInstall>& pending() const { return pending_; }
  bool document_ready() const { return document_ready_; }

 private:
  std::optional<PendingHubInstall> pending_;
  bool document_ready_ = false;
};

// Checks the link, logs it, shows the side panel (once the shared state
// exists), and delivers the request or keeps it until the document is ready.
// Callable from any thread.
void forward_hub_install_url(shell::Application& app, const std::string& url);

// Runs the delivery script in the side panel's webview (main thread).
// Errors: "Sidepanel window is unavailable", or the webview's refusal.
Status deliver_hub_install(shell::Application& app, const PendingHubInstall& install);

// Reported by the side panel (main thread): a new document starts loading; the
// relay's side-panel document finished loading on a live port.
void hub_install_document_started();
void hub_install_document_finished(shell::Application& app);

}  // namespace velmor
