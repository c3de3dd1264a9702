// The tabs' two web contexts and the compiled request filters that keep tab
// pages off the relay's ports (request_filter.hpp), and the putting of a newer
// filter into the tabs already open. Private to the browser module: Browser
// makes one when the first tab needs it. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "browser/tab_log.hpp"
#include "shell/webview_window.hpp"

namespace velmor::browser {

class TabContexts {
 public:
  explicit TabContexts(std::filesystem::path data_dir);
  ~TabContexts();
  TabContexts(const TabContexts&) = delete;
  TabContexts& operator=(const TabContexts&) = delete;

  // Gives the tab's options the web context of the tabs: one persistent
  // context over the tab data directory, one ephemeral one for incognito
  // tabs. Neither lets a page download anything.
  void use_context(shell::WebviewOptions& options, bool incognito);

  // Starts compiling the request filter for these relay ports unless it is
  // compiled or on its way; the future settles on the main thread.
  std::shared_future<Status> prepare_filter(const std::vector<std::uint16_t>& ports);
  // Runs `then` once the compilation prepare_filter started for these ports
  // has settled: at once when it has, never when none was started.
  void when_settled(const std::vector<std::uint16_t>& ports, std::function<void()> then);
  // The compiled filter for these ports (empty when they need none), or why
  // there is none.
  Result<shell::ContentFilter> filter(const std::vector<std::uint16_t>& ports) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Keeps on a new tab's view the log its refused downloads are written to and
// which relay ports its request filter covers (for a later replacement).
void adopt_tab_view(shell::WebviewWindow& window, std::shared_ptr<TabLog> log,
                    const std::vector<std::uint16_t>& filter_ports);

}  // namespace velmor::browser
