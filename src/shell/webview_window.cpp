#include "shell/webview_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "context/command_access.hpp"
#include "shell/application.hpp"
#include "shell/gerror_text.hpp"
#include "shell/dispatch.hpp"
#include "shell/page_bridge.hpp"

namespace velmor::shell {
namespace {

Monitor describe(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  // GDK reports application (logical) pixels; the physical area is scaled up
  // so that the callers' single division by the scale factor is right.
  return Monitor{area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
                 static_cast<std::uint32_t>(area.height * scale), static_cast<double>(scale)};
}

// The side panel's own pages (the start page) come from the compiled asset
// table, never from disk.
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<Application*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
  if (path.empty() || path == "/") path = "/index.html";
  const auto& assets = app->context().assets;
  auto it = assets.find(path);
  if (it == assets.end()) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(it->second.data(), static_cast<gssize>(it->second.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(it->second.size()), "text/html");
  g_object_unref(stream);
}

}  // namespace

WebviewWindow::WebviewWindow(Application& app, WebviewOptions options) : app_(app), options_(std::move(options)) {}

WebviewWindow::~WebviewWindow() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (webview_) g_signal_handlers_disconnect_by_data(webview_, this);
    gtk_widget_destroy(window_);
  }
  if (context_) g_object_unref(context_);
}

Result<WebviewWindow*> WebviewWindow::create(Application& app, WebviewOptions options) {
  if (app.webview_window(options.label) != nullptr) {
    return fail(fmt::format("a webview with label `{}` already exists", options.label));
  }
  std::unique_ptr<WebviewWindow> window(new WebviewWindow(app, std::move(options)));
  if (auto built = window->build(); !built) return std::unexpected(built.error());
  WebviewWindow* raw = window.get();
  app.adopt_window(std::move(window));
  return raw;
}

Status WebviewWindow::build() {
  if (options_.web_context) {
    context_ = WEBKIT_WEB_CONTEXT(g_object_ref(options_.web_context));
  } else if (options_.data_dir.empty() || options_.incognito) {
    context_ = webkit_web_context_new_ephemeral();
  } else {
    std::error_code ec;
    std::filesystem::create_directories(options_.data_dir, ec);
    const std::string data = (options_.data_dir / "data").string();
    const std::string cache = (options_.data_dir / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  }
  if (!options_.web_context) {
    webkit_web_context_register_uri_scheme(context_, kAppScheme, serve_app_scheme, &app_, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_),
                                                          kAppScheme);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (options_.content_filter) webkit_user_content_manager_add_filter(content, options_.content_filter);
  if (options_.page_bridge) {
    // The bridge script comes first, so the page's own initialisation sees
    // the real command global and does not install its stand-in.
    gchar* nonce = g_uuid_string_random();
    bridge_nonce_ = nonce;
    g_free(nonce);
    const std::string bridge = page_bridge_script(bridge_nonce_);
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName, nullptr);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeHandlerName).c_str(),
                     G_CALLBACK((+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer data) -> gboolean {
                       static_cast<WebviewWindow*>(data)->handle_bridge_message(value, reply);
                       return TRUE;
                     })),
                     this);
  }
  if (!options_.init_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(options_.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  webview_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (webview_ == nullptr) return fail("the web engine could not create a view");

  window_ = gtk_application_window_new(app_.gtk_application());
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), options_.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window_), options_.resizable);
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(std::lround(options_.width)),
                              static_cast<int>(std::lround(options_.height)));
  if (options_.min_size) set_min_inner_size(options_.min_size->first, options_.min_size->second);
  if (options_.position) set_position(options_.position->first, options_.position->second);
  gtk_window_set_keep_above(GTK_WINDOW(window_), options_.always_on_top);
  gtk_window_set_keep_below(GTK_WINDOW(window_), options_.always_on_bottom);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));

  g_signal_connect(webview_, "decide-policy",
                   G_CALLBACK((+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     auto* self = static_cast<WebviewWindow*>(data);
                     return self->decide_policy(decision, type);
                   })),
                   this);
  g_signal_connect(webview_, "create",
                   G_CALLBACK((+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
                     auto* self = static_cast<WebviewWindow*>(data);
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (self->options_.on_new_window) self->options_.on_new_window(uri ? uri : "");
                     return nullptr;
                   })),
                   this);
  g_signal_connect(webview_, "load-changed", G_CALLBACK((+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     static_cast<WebviewWindow*>(data)->on_load_changed(event);
                   })),
                   this);
  g_signal_connect(webview_, "load-failed",
                   G_CALLBACK((+[](WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer data)
                                  -> gboolean {
                     return static_cast<WebviewWindow*>(data)->on_load_failed(failing_uri ? failing_uri : "") ? TRUE
                                                                                                              : FALSE;
                   })),
                   this);
  g_signal_connect(window_, "delete-event", G_CALLBACK((+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<WebviewWindow*>(data);
                     if (!self->options_.on_window_event) return FALSE;
                     return self->options_.on_window_event(WindowEvent{WindowEvent::Kind::CloseRequested}) ? TRUE
                                                                                                           : FALSE;
                   })),
                   this);
  g_signal_connect(window_, "configure-event",
                   G_CALLBACK((+[](GtkWidget* widget, GdkEventConfigure*, gpointer data) -> gboolean {
                     auto* self = static_cast<WebviewWindow*>(data);
                     if (!self->options_.on_window_event) return FALSE;
                     const int scale = gtk_widget_get_scale_factor(widget);
                     int x = 0, y = 0;
                     gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
                     // The inner size, as set_inner_size sets it: the
                     // configured size of the GDK window also holds
                     // client-side decorations and their shadow, and storing
                     // that would grow the window on every re-show.
                     int width = 0, height = 0;
                     gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
                     self->options_.on_window_event(WindowEvent{WindowEvent::Kind::Moved, x * scale, y * scale});
                     self->options_.on_window_event(WindowEvent{WindowEvent::Kind::Resized, 0, 0,
                                                                static_cast<std::uint32_t>(std::max(0, width) * scale),
                                                                static_cast<std::uint32_t>(std::max(0, height) * scale)});
                     return FALSE;
                   })),
                   this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK((+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                     auto* self = static_cast<WebviewWindow*>(data);
                     self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     return FALSE;
                   })),
                   this);

  if (options_.defer_first_load && !options_.url.empty()) {
    first_load_pending_ = true;
    post([&app = app_, label = options_.label, self = this] {
      // The window may be gone, or already sent elsewhere by navigate().
      if (app.webview_window(label) != self || !self->first_load_pending_) return;
      (void)self->navigate(self->options_.url);
    });
  } else if (auto loaded = navigate(options_.url); !loaded) {
    return loaded;
  }
  gtk_widget_show_all(GTK_WIDGET(webview_));
  if (options_.visible) {
    gtk_widget_show(window_);
    if (options_.focused) focus();
  }
  return {};
}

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

NavigationVerdict WebviewWindow::verdict(const NavigationRequest& request) const {
  return options_.decide_navigation ? options_.decide_navigation(request) : NavigationVerdict::allow;
}

void WebviewWindow::refuse_top_level(NavigationRequest request) {
  refusal_reported_ = true;
  request.frame = NavigationFrame::top;
  if (options_.on_navigation_refused) options_.on_navigation_refused(request);
}

NavigationRequest WebviewWindow::top_level_request(const std::string& uri) const {
  for (auto it = unplaced_.rbegin(); it != unplaced_.rend(); ++it) {
    if (it->request.uri == uri) {
      NavigationRequest request = it->request;
      request.frame = NavigationFrame::top;
      return request;
    }
  }
  return NavigationRequest{uri, NavigationCause::script, NavigationFrame::top};
}

bool WebviewWindow::decide_navigation_action(WebKitPolicyDecision* decision) {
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

void WebviewWindow::on_load_changed(int event_value) {
  const auto event = static_cast<WebKitLoadEvent>(event_value);
  if (event == WEBKIT_LOAD_STARTED) newer_request_ = false;
  if (!newer_request_ || load_uri_.empty()) load_uri_ = url();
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
          webkit_web_view_stop_loading(webview_);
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

void WebviewWindow::restore_shown_page() {
  if (shown_uri_.empty()) return;
  WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(webview_);
  WebKitBackForwardListItem* back = webkit_back_forward_list_get_back_item(history);
  if (back != nullptr && shown_uri_ == webkit_back_forward_list_item_get_uri(back)) {
    // Going back keeps the page as it was when it is still cached.
    newer_request_ = true;
    webkit_web_view_go_back(webview_);
    return;
  }
  (void)navigate(shown_uri_);
}

bool WebviewWindow::on_load_failed(const std::string& failing_uri) {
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
    (void)navigate(failing_uri);
    return true;
  }
  return suppress_failure_page_;
}

bool WebviewWindow::decide_policy(WebKitPolicyDecision* decision, int type_value) {
  const auto type = static_cast<WebKitPolicyDecisionType>(type_value);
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

namespace {

// Settles one page call exactly once, on the main thread; a reply that is
// dropped unanswered settles as an error instead of leaving the page waiting.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    if (reply_) settle(fail("the command ended without a reply"));
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void settle(Result<nlohmann::ordered_json> result) {
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    if (reply == nullptr) return;
    // Replies keep their keys in the order the command built them.
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["ok"] = result.has_value();
    if (result) {
      envelope["value"] = std::move(*result);
    } else {
      envelope["error"] = result.error().text();
    }
    std::string text = envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    post([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Command arguments are shallow. Copying and comparing JSON values recurses
// once per level, so a page could exhaust the main thread's stack with a
// message nested deeply enough; the parser itself does not recurse.
constexpr int kMaxMessageDepth = 128;

// The page's message, or a discarded value when it is not JSON or nests too deeply.
nlohmann::ordered_json parse_bridge_message(const char* text, bool& too_deep) {
  too_deep = false;
  using Event = nlohmann::ordered_json::parse_event_t;
  auto within_depth = [&too_deep](int depth, Event event, nlohmann::ordered_json&) {
    // `depth` counts the containers around the event: 0 for the message itself.
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxMessageDepth) too_deep = true;
    return !too_deep;
  };
  auto message = nlohmann::ordered_json::parse(text, within_depth, false);
  return too_deep ? nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded) : message;
}

}  // namespace

void WebviewWindow::handle_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  nlohmann::ordered_json message;
  bool too_deep = false;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message = parse_bridge_message(text ? text : "", too_deep);
    g_free(text);
  }
  if (too_deep) {
    pending->settle(fail(fmt::format("malformed command message: nested more than {} levels deep", kMaxMessageDepth)));
    return;
  }
  if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
    pending->settle(fail("malformed command message"));
    return;
  }
  const std::string command = message["command"].get<std::string>();
  // Only the bridge script of this webview's top frame knows the nonce.
  if (!message.contains("nonce") || message["nonce"] != bridge_nonce_) {
    pending->settle(fail(fmt::format("Command {} not allowed by ACL", command)));
    return;
  }
  CommandCall call{command, message.value("args", nlohmann::ordered_json::object()), options_.label, url()};
  auto grant = context::authorize(app_.context().command_access,
                                  context::CommandCall{call.command, call.webview_label, call.webview_label, call.page_url});
  if (!grant) {
    pending->settle(std::unexpected(grant.error()));
    return;
  }
  if (context::needs_program_scope(command)) {
    if (auto scoped = context::check_program_scope(command, *grant); !scoped) {
      pending->settle(std::unexpected(scoped.error()));
      return;
    }
  }
  const auto& handler = app_.command_handler();
  const bool handled = handler && handler(app_, call, [pending](Result<nlohmann::ordered_json> result) {
                         pending->settle(std::move(result));
                       });
  if (!handled) pending->settle(fail(fmt::format("Command {} not found", command)));
}

Status WebviewWindow::navigate(const std::string& url) {
  if (url.empty()) return fail("empty URL");
  first_load_pending_ = false;
  program_uri_ = url;
  newer_request_ = true;
  webkit_web_view_load_uri(webview_, url.c_str());
  return {};
}

std::string WebviewWindow::url() const {
  if (first_load_pending_) return options_.url;
  const char* uri = webview_ ? webkit_web_view_get_uri(webview_) : nullptr;
  return uri ? uri : "";
}

Status WebviewWindow::eval(const std::string& script) {
  if (webview_ == nullptr) return fail("the webview is gone");
  webkit_web_view_evaluate_javascript(webview_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

Status WebviewWindow::eval_with_result(const std::string& script, std::function<void(Result<std::string>)> done) {
  return evaluate(script, false, std::move(done));
}

Status WebviewWindow::eval_with_text(const std::string& script, std::function<void(Result<std::string>)> done) {
  return evaluate(script, true, std::move(done));
}

Status WebviewWindow::evaluate(const std::string& script, bool strings_as_text,
                               std::function<void(Result<std::string>)> done) {
  if (webview_ == nullptr) return fail("the webview is gone");
  struct Call {
    std::function<void(Result<std::string>)> done;
    bool strings_as_text;
  };
  auto* call = new Call{std::move(done), strings_as_text};
  webkit_web_view_evaluate_javascript(
      webview_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          call->done(fail(take_error_text(error)));
          return;
        }
        char* text = nullptr;
        if (call->strings_as_text && jsc_value_is_string(value)) {
          text = jsc_value_to_string(value);
        } else if (!jsc_value_is_undefined(value)) {
          text = jsc_value_to_json(value, 0);
        }
        std::string out = text ? text : "null";
        g_free(text);
        g_object_unref(value);
        call->done(std::move(out));
      },
      call);
  return {};
}

void WebviewWindow::show() { gtk_widget_show(window_); }
void WebviewWindow::hide() { gtk_widget_hide(window_); }
void WebviewWindow::focus() {
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(webview_));
}
void WebviewWindow::unminimize() { gtk_window_deiconify(GTK_WINDOW(window_)); }
bool WebviewWindow::is_visible() const { return gtk_widget_get_visible(window_); }
bool WebviewWindow::is_minimized() const { return minimized_; }
bool WebviewWindow::is_maximized() const { return maximized_ || gtk_window_is_maximized(GTK_WINDOW(window_)); }

void WebviewWindow::set_position(double x, double y) {
  gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

void WebviewWindow::set_inner_size(double width, double height) {
  gtk_window_resize(GTK_WINDOW(window_), std::max(1, static_cast<int>(std::lround(width))),
                    std::max(1, static_cast<int>(std::lround(height))));
}

void WebviewWindow::set_min_inner_size(double width, double height) {
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(std::lround(width));
  hints.min_height = static_cast<int>(std::lround(height));
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

void WebviewWindow::set_always_on_top(bool on) { gtk_window_set_keep_above(GTK_WINDOW(window_), on); }
void WebviewWindow::set_always_on_bottom(bool on) { gtk_window_set_keep_below(GTK_WINDOW(window_), on); }

void WebviewWindow::close() { app_.forget_window(options_.label); }

double WebviewWindow::scale_factor() const { return std::max(1, gtk_widget_get_scale_factor(window_)); }

Result<PhysicalSize> WebviewWindow::outer_size() const {
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window == nullptr) return fail("the window is not realised");
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk_window, &frame);
  const int scale = static_cast<int>(scale_factor());
  return PhysicalSize{static_cast<std::uint32_t>(frame.width * scale), static_cast<std::uint32_t>(frame.height * scale)};
}

Result<PhysicalSize> WebviewWindow::inner_size() const {
  if (gtk_widget_get_window(window_) == nullptr) return fail("the window is not realised");
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  const int scale = static_cast<int>(scale_factor());
  return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
}

std::optional<Monitor> WebviewWindow::current_monitor() const {
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  GdkDisplay* display = gdk_display_get_default();
  if (gdk_window == nullptr || display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  if (monitor == nullptr) return std::nullopt;
  return describe(monitor);
}

std::optional<Monitor> WebviewWindow::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  return describe(monitor);
}

std::vector<Monitor> WebviewWindow::monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    out.push_back(describe(gdk_display_get_monitor(display, i)));
  }
  return out;
}

}  // namespace velmor::shell

namespace velmor::shell {
std::string webview_engine_version() {
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
}
}  // namespace velmor::shell
