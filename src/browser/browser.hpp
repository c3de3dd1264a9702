// The built-in browser: tab windows that the relay opens and drives. What the
// relay's event loop calls (browser_tab_command, run_tab_eval,
// close_orphan_tabs), and the pieces of tab creation that need no window.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/request_filter.hpp"
#include "browser/tab_filters.hpp"
#include "browser/tab_eval_runner.hpp"
#include "browser/tab_policy.hpp"
#include "browser/tab_registry.hpp"
#include "shell/webview_window.hpp"
#include "sidecar/relay_runtime.hpp"

namespace velmor::shell {
class Application;
}

namespace velmor::browser {

class TabContexts;
class EvalPoller;

// One per program: the registry, the relay it answers and the tabs' web
// contexts (made on the first tab).
class Browser : public std::enable_shared_from_this<Browser> {
 public:
  Browser(shell::Application& app, std::shared_ptr<sidecar::RelayShared> relay);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  shell::Application& app() const { return app_; }
  sidecar::RelayShared& relay() const { return *relay_; }
  BrowserTabs& tabs() { return tabs_; }
  // The tabs' web contexts and the request filter that keeps tab pages off
  // the relay's ports (tab_contexts.hpp), made on first use. Main thread only.
  TabContexts& tab_contexts();
  // The ports the tabs are kept off: configured and announced (bounded).
  std::shared_ptr<const GuardedPorts> guarded_ports() const { return guarded_; }
  // Guards the ports `event` announces (READY, STATUS) from now on: tabs
  // opened later and their navigations at once, the tabs already open once
  // the new filter is compiled (on the main loop, off the caller's path;
  // announcements that come faster than it compiles share one compilation).
  void guard_announced_ports(const ipc::IpcEvent& event);
  // Queues a command for the relay without waiting (any thread, the main
  // thread too); commands go out in the order they were queued.
  void send_later(ipc::IpcCommand command);
  // The one driver of every tab's script evaluations, started on the first;
  // none when its thread could not start.
  EvalPoller* eval_poller();

 private:
  shell::Application& app_;
  std::shared_ptr<sidecar::RelayShared> relay_;
  std::shared_ptr<GuardedPorts> guarded_;
  BrowserTabs tabs_;
  // Asks for the filter of the guarded ports as they are now. Main thread.
  void want_current_filter();
  // Puts a newly compiled filter in every open tab in place of its older
  // one, or says why the open tabs keep theirs. Main thread.
  void refilter_open_tabs(const Result<TabFilter>& made);
  // A want_current_filter is on its way to the main loop: a burst of
  // announcements posts one.
  std::atomic<bool> filter_wanted_{false};

  std::unique_ptr<TabContexts> contexts_;
  std::once_flag eval_poller_once_;
  std::shared_ptr<EvalPoller> eval_poller_;
};

// "browser_tab_{id}", the label of a tab's window and web view.
std::string tab_label(const std::string& tab_id);

// The sibling of the application's data directory named "<name>.browser-tabs".
std::filesystem::path tab_data_directory(const std::filesystem::path& app_data_dir);

// The page title from the JSON text of `document.title`; empty unless a string.
std::string parse_title_reply(const std::string& reply);

// The ports a relay event announces: READY's two, STATUS's HTTPS port; none
// for any other event.
struct AnnouncedPorts {
  PortSource source = PortSource::status;
  std::vector<std::uint16_t> ports;
};
std::optional<AnnouncedPorts> announced_relay_ports(const ipc::IpcEvent& event);

// The guarded ports and this machine's addresses and names, freshly read.
RelayIdentity relay_identity(const Browser& browser);

struct TabWindowSpec {
  std::filesystem::path data_dir;
  RelayIdentity identity;
  bool incognito = false;
};

// The window options of a tab: label, title, size, page scripts, no page
// bridge, and the navigation and popup policy, which owns `identity` and
// takes its relay ports from `guarded` at each navigation when given.
// The refusals of the tab's page are logged through `log` (a new one for the
// tab when none is given).
shell::WebviewOptions tab_window_options(const std::string& tab_id, const std::string& url, bool visible,
                                         RelayIdentity identity, std::shared_ptr<TabLog> log = nullptr,
                                         std::shared_ptr<const GuardedPorts> guarded = nullptr);

// BROWSER_CREATE_TAB: exactly one reply.
ipc::IpcCommand create_browser_tab(Browser& browser, const std::string& request_id, const std::string& url,
                                   bool active, bool incognito);

// The replies to a tab request, or none for events not answered here
// (BROWSER_EVAL_SCRIPT and everything that is no tab request). A tab request
// with a field past its bound (IpcEvent::oversized), a script's too, is
// answered with the field's refusal and nothing else.
std::optional<std::vector<ipc::IpcCommand>> browser_tab_command(Browser& browser, const ipc::IpcEvent& event);

// Runs a script in a tab and sends the one answer: at once when too many
// runs are in flight, else when the run ends.
void run_tab_eval(const std::shared_ptr<Browser>& browser, ipc::IpcEvent::BrowserEvalScript request);

// Updates the registry and sends BROWSER_NAVIGATION_EVENT.
void report_tab_navigation(Browser& browser, const std::string& tab_id, const std::string& url,
                           const std::string& title, bool loading);

// Empties the registry and destroys the windows of the tabs that were open.
std::vector<std::string> close_orphan_tabs(Browser& browser);

}  // namespace velmor::browser
