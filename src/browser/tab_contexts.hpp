// The tabs' two web contexts and their compiled request filter that keeps tab
// pages off the relay's ports (tab_filters.hpp), and the putting of a newer
// filter into the tabs already open. Private to the browser module: Browser
// makes one when the first tab needs it. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "browser/tab_filters.hpp"
#include "browser/tab_log.hpp"
#include "shell/webview_window.hpp"

namespace velmor::browser {

class TabContexts {
 public:
  // `settled` puts each newly compiled filter into the open tabs.
  TabContexts(std::filesystem::path data_dir, TabFilters::Settled settled);
  ~TabContexts();
  TabContexts(const TabContexts&) = delete;
  TabContexts& operator=(const TabContexts&) = delete;

  // Gives the tab's options the web context of the tabs: one persistent
  // context over the tab data directory, one ephemeral one for incognito
  // tabs. Neither lets a page download anything.
  void use_context(shell::WebviewOptions& options, bool incognito);

  // The tabs' request filter, compiled into `<data_dir>/request-filters`.
  TabFilters& filters();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Keeps on a new tab's view the log its refused downloads are written to and
// which request filter it was given (for a later replacement).
void adopt_tab_view(shell::WebviewWindow& window, std::shared_ptr<TabLog> log, const TabFilter& filter);

}  // namespace velmor::browser
