// The tabs' compiled request filter (request_filter.hpp) and the engine's
// store that holds it. The relay can announce ports at any pace, and each
// compilation writes a file and maps it into every web process, so:
// one compilation runs at a time, and the ports that change meanwhile are
// folded into the next one; the store keeps only the filter the tabs use
// (older ones, also those of an earlier run, are removed once the tabs hold
// the newer one). Private to the browser module. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "browser/request_filter.hpp"
#include "shell/content_filter.hpp"

namespace velmor::browser {

// One compiled filter of the tabs.
struct TabFilter {
  shell::ContentFilter filter;  // empty when no port needs a rule
  std::string id;               // its name in the store; empty with no filter
  std::uint64_t version = 0;    // the version of the guarded ports it covers
};

class TabFilters {
 public:
  // Called once each compilation has settled, with the new filter or why
  // there is none: whoever made this puts the new filter into the open tabs
  // here, before the store lets go of the older one.
  using Settled = std::function<void(const Result<TabFilter>&)>;

  TabFilters(std::filesystem::path store_dir, Settled settled);
  ~TabFilters();
  TabFilters(const TabFilters&) = delete;
  TabFilters& operator=(const TabFilters&) = delete;

  // Asks for a filter of these ports. The future settles on the main thread
  // once the current filter covers this version of the ports or a newer one,
  // or with the failure of the compilation that was to cover it.
  std::shared_future<Status> want(const GuardedPorts::Snapshot& ports);
  // The newest filter compiled, or "it was not compiled" before the first.
  Result<TabFilter> current() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace velmor::browser
