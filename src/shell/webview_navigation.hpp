// The top-level navigation policy of one WebviewWindow and the bookkeeping
// that ties the web engine's load events to the loads it decided on (see
// WebviewOptions::decide_navigation and on_page_load). Private to the shell:
// the window hands the view's signals to it. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shell/webview_window.hpp"

namespace velmor::shell {

class TopLevelNavigation {
 public:
  // `window` and `options` are the owner's and outlive this.
  TopLevelNavigation(WebviewWindow& window, const WebviewOptions& options) : window_(window), options_(options) {}
  TopLevelNavigation(const TopLevelNavigation&) = delete;
  TopLevelNavigation& operator=(const TopLevelNavigation&) = delete;

  // The window's navigate() is about to ask the view for `uri`.
  void load_requested(const std::string& uri);
  // The view's "decide-policy": true when the decision was taken here.
  bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  // The view's "load-changed".
  void on_load_changed(WebKitLoadEvent event);
  // The view's "load-failed": true when the view must show no error page.
  bool on_load_failed(const std::string& failing_uri);

 private:
  bool decide_navigation_action(WebKitPolicyDecision* decision);
  NavigationVerdict verdict(const NavigationRequest& request) const;
  void refuse_top_level(NavigationRequest request);
  NavigationRequest top_level_request(const std::string& uri) const;
  void restore_shown_page();

  WebviewWindow& window_;
  const WebviewOptions& options_;

  // The engine asks about a navigation before it says which frame it is
  // for, and says "the top-level document started loading" without saying
  // what: the two are joined here.
  struct UnplacedNavigation {
    NavigationRequest request;
    NavigationVerdict verdict;
    std::int64_t asked_at_us;
  };
  std::vector<UnplacedNavigation> unplaced_;  // allowed without knowing the frame
  std::string program_uri_;                   // the target of our own navigate()
  std::int64_t top_decided_at_us_ = 0;        // a top-level navigation was decided before its request
  bool top_loading_ = false;                  // a top-level load started and has not committed or failed
  bool top_committed_ = false;                // the current load showed its document
  bool start_reported_ = false;               // on_page_load was told the current load started
  bool stopping_ = false;                     // we stopped the current top-level load
  bool suppress_failure_page_ = false;        // the current load's failure is a refusal, not an error
  bool refusal_reported_ = false;             // the current top-level load's refusal was reported
  std::string shown_uri_;                     // the last allowed document that committed
  // The view's URI moves to a new request's target as soon as it is asked
  // for, while the load it replaces may still commit or finish: events until
  // the new load starts belong to that earlier load, whose URI is kept here.
  bool newer_request_ = false;  // navigate() or a history step asked for a load that has not started
  std::string load_uri_;        // the URI of the load the engine reports on
};

}  // namespace velmor::shell
