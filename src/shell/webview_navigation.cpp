#include "shell/webview_navigation.hpp"

#include <algorithm>
#include <utility>

namespace velmor::shell {
namespace {

// How long a navigation the engine asked about stays a candidate for the next
// top-level load start. The answer and the start follow each other within
// one round trip to the web process.
constexpr std::int64_t kUnplacedLifetimeUs = 2'000'000;
constexpr std::size_t kMaxUnplaced = 64;

NavigationCause cause_of(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      return NavigationCause::link;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return NavigationCause::form;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return NavigationCause::back_forward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return NavigationCause::reload;
    case WEBKIT_NAVIGATION_TYPE_OTHER:
      break;
  }
  return NavigationCause::script;
}

}  // namespace

void TopLevelNavigation::load_requested(const std::string& uri) {
  program_uri_ = uri;
  newer_request_ = true;
}

NavigationVerdict TopLevelNavigation::verdict(const NavigationRequest& request) const {
  return options_.decide_navigation ? options_.decide_navigation(request) : NavigationVerdict::allow;
}

void TopLevelNavigation::refuse_top_level(NavigationRequest request) {
  refusal_reported_ = true;
  request.frame = NavigationFrame::top;
  if (options_.on_navigation_refused) options_.on_navigation_refused(request);
}

NavigationRequest TopLevelNavigation::top_level_request(const std::string& uri) const {
  for (auto it = unplaced_.rbegin(); it != unplaced_.rend(); ++it) {
    if (it->request.uri == uri) {
      NavigationRequest request = it->request;
      request.frame = NavigationFrame::top;
      return request;
    }
  }
  return NavigationRequest{uri, NavigationCause::script, NavigationFrame::top};
}

bool TopLevelNavigation::decide_navigation_action(WebKitPolicyDecision* decision) {
  if (!options_.decide_navigation) return false;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const auto type = webkit_navigation_action_get_navigation_type(action);
  NavigationRequest request{uri ? uri : "", cause_of(type), NavigationFrame::unknown,
                            webkit_navigation_action_is_user_gesture(action) != FALSE,
                            webkit_navigation_action_is_redirect(action) != FALSE};

  // The engine does not say which frame a navigation is for. It is the top
  // level for our own loads; links and forms are taken as top-level too, so
  // that a click is decided before anything leaves (a link clicked inside a
  // frame is judged like one in the page); a redirect while the top-level
  // document is loading is taken as that load's redirect.
  bool top = false;
  if (type == WEBKIT_NAVIGATION_TYPE_OTHER && !request.redirect && !program_uri_.empty() &&
      request.uri == program_uri_) {
    request.cause = NavigationCause::program;
    program_uri_.clear();
    top = true;
  } else if (request.cause == NavigationCause::link || request.cause == NavigationCause::form) {
    top = true;
  } else if (request.redirect && top_loading_) {
    top = true;
  }
  const std::int64_t now = g_get_monotonic_time();
  if (top) {
    request.frame = NavigationFrame::top;
    if (verdict(request) == NavigationVerdict::allow) {
      if (!request.redirect) top_decided_at_us_ = now;
      webkit_policy_decision_use(decision);
    } else {
      // A refused redirect ends the load under way; that is no error to show.
      if (request.redirect) suppress_failure_page_ = true;
      webkit_policy_decision_ignore(decision);
      refuse_top_level(request);
    }
    return true;
  }

  // Allowed for now; if the top-level document starts loading next, the
  // verdict is applied there (a frame's load is never held back).
  std::erase_if(unplaced_, [now](const UnplacedNavigation& u) { return now - u.asked_at_us > kUnplacedLifetimeUs; });
  if (unplaced_.size() >= kMaxUnplaced) unplaced_.erase(unplaced_.begin());
  const NavigationVerdict answer = verdict(request);
  if (answer == NavigationVerdict::refuse && options_.refuse_in_any_frame) {
    webkit_policy_decision_ignore(decision);
    if (options_.on_navigation_refused) options_.on_navigation_refused(request);
    return true;
  }
  unplaced_.push_back(UnplacedNavigation{std::move(request), answer, now});
  webkit_policy_decision_use(decision);
  return true;
}

void TopLevelNavigation::on_load_changed(WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_STARTED) newer_request_ = false;
  if (!newer_request_ || load_uri_.empty()) load_uri_ = window_.url();
  const std::string uri = load_uri_;
  switch (event) {
    case WEBKIT_LOAD_STARTED: {
      start_reported_ = false;
      top_loading_ = true;
      top_committed_ = false;
      stopping_ = false;
      suppress_failure_page_ = false;
      refusal_reported_ = false;
      const std::int64_t now = g_get_monotonic_time();
      const bool decided = top_decided_at_us_ != 0 && now - top_decided_at_us_ <= kUnplacedLifetimeUs;
      top_decided_at_us_ = 0;
      if (!decided && options_.decide_navigation) {
        // The engine names no target here; the navigations it asked about
        // since the last start are the candidates. When one of them is
        // refused the load stops now: at worst an allowed load that raced a
        // frame's refused one is stopped, and is loaded again on its failure.
        const bool refused_candidate =
            std::ranges::any_of(unplaced_, [now](const UnplacedNavigation& u) {
              return u.verdict == NavigationVerdict::refuse && now - u.asked_at_us <= kUnplacedLifetimeUs;
            });
        if (refused_candidate) {
          stopping_ = true;
          webkit_web_view_stop_loading(window_.webview());
          return;
        }
      }
      unplaced_.clear();
      start_reported_ = true;
      if (options_.on_page_load) options_.on_page_load(PageLoad::Started, uri);
      return;
    }
    case WEBKIT_LOAD_REDIRECTED:
      return;
    case WEBKIT_LOAD_COMMITTED: {
      top_loading_ = false;
      if (options_.decide_navigation) {
        NavigationRequest request = top_level_request(uri);
        if (verdict(request) == NavigationVerdict::refuse) {
          // A document that needs no request (about:blank) can commit before
          // the stop reaches the web process: put back the page it replaced.
          if (!refusal_reported_) refuse_top_level(std::move(request));
          unplaced_.clear();
          restore_shown_page();
          return;
        }
      }
      top_committed_ = true;
      shown_uri_ = uri;
      unplaced_.clear();
      return;
    }
    case WEBKIT_LOAD_FINISHED: {
      // Each reported start gets one finish. A load that showed nothing (it
      // was stopped, refused or failed; a failed load's error page is a load
      // of its own) finishes on the page that stayed, and one that found no
      // page at all (the view's very first load) reports nothing, rather
      // than a finish without a URL.
      const bool shown = std::exchange(top_committed_, false);
      const bool started = std::exchange(start_reported_, false);
      if (!started || !options_.on_page_load) return;
      // Either way the document on show is the one last committed; the
      // view's URI may already name the target of a newer navigate().
      if (shown || !shown_uri_.empty()) options_.on_page_load(PageLoad::Finished, shown_uri_);
      return;
    }
  }
}

void TopLevelNavigation::restore_shown_page() {
  if (shown_uri_.empty()) return;
  WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(window_.webview());
  WebKitBackForwardListItem* back = webkit_back_forward_list_get_back_item(history);
  if (back != nullptr && shown_uri_ == webkit_back_forward_list_item_get_uri(back)) {
    // Going back keeps the page as it was when it is still cached.
    newer_request_ = true;
    webkit_web_view_go_back(window_.webview());
    return;
  }
  (void)window_.navigate(shown_uri_);
}

bool TopLevelNavigation::on_load_failed(const std::string& failing_uri) {
  top_loading_ = false;
  if (!options_.decide_navigation) return false;
  NavigationRequest request = top_level_request(failing_uri);
  unplaced_.clear();
  if (verdict(request) == NavigationVerdict::refuse) {
    if (!refusal_reported_) refuse_top_level(std::move(request));
    return true;  // a refusal, not an error: the previous page stays, no error page
  }
  if (stopping_) {
    // An allowed load stopped for a frame's refused navigation: load it again.
    stopping_ = false;
    (void)window_.navigate(failing_uri);
    return true;
  }
  return suppress_failure_page_;
}

bool TopLevelNavigation::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (options_.on_new_window) options_.on_new_window(uri ? uri : "");
    webkit_policy_decision_ignore(decision);
    return true;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return decide_navigation_action(decision);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri_text = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    const std::string uri = uri_text ? uri_text : "";
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      // A frame's own load: it is no candidate for the top level any more.
      std::erase_if(unplaced_, [&uri](const UnplacedNavigation& u) { return u.request.uri == uri; });
      return false;
    }
    // Last line for a top-level load whose stop came too late: its response
    // is never shown. The load then fails, and the failure reports it.
    if (options_.decide_navigation && verdict(top_level_request(uri)) == NavigationVerdict::refuse) {
      webkit_policy_decision_ignore(decision);
      return true;
    }
    // Nothing is downloaded into the program's own windows.
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      if (options_.on_download_refused) options_.on_download_refused(uri);
      webkit_policy_decision_ignore(decision);
      return true;
    }
  }
  return false;
}

}  // namespace velmor::shell
