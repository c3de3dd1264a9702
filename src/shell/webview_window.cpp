/*
 * Builds and drives one top-level GTK window that holds a WebKitGTK view. create() refuses a label
 * already in use and runs build(), which picks a web context, fills a user content manager
 * (content filter, page bridge script and handler, init script), creates the view and the window,
 * and connects signal handlers before the Application takes ownership. Every handler gets this
 * window as its user data, so the destructor can disconnect them all by that pointer before
 * destroying the widgets. Policy and load signals go to TopLevelNavigation, and window signals go
 * to the options' callbacks. Queries scale GTK's logical pixels up to physical ones, while setters
 * pass rounded logical pixels straight to GTK.
 */
#include "shell/webview_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "shell/application.hpp"
#include "shell/dispatch.hpp"
#include "shell/gerror_text.hpp"
#include "shell/page_bridge.hpp"
#include "shell/page_messages.hpp"
#include "shell/webview_navigation.hpp"

namespace velmor::shell {
namespace {

// For example, a 1920×1080 work area at (0, 0) on a scale-2 monitor comes out as 3840×2160 with
// scale 2.0, and an origin of (1920, 0) becomes (3840, 0).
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
  // A null path, an empty path and "/" all map to "/index.html". Every asset that is found is
  // answered as text/html, whatever its path ends in.
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
  if (path.empty() || path == "/") path = "/index.html";
  const auto& assets = app->context().assets;
  auto it = assets.find(path);
  if (it == assets.end()) {
    // A path missing from the table ends the request with G_IO_ERROR_NOT_FOUND, and the message
    // names the path.
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream reads straight from the asset table's bytes and has no destroy function, so those
  // bytes must stay alive until the engine has read the stream.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(it->second.data(), static_cast<gssize>(it->second.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(it->second.size()), "text/html");
  g_object_unref(stream);
}

}  // namespace

// TopLevelNavigation gets references to this window and to options_. options_ is declared before
// navigation_, so it is already constructed here; reordering the members would hand it an
// unconstructed options_.
WebviewWindow::WebviewWindow(Application& app, WebviewOptions options)
    : app_(app), options_(std::move(options)), navigation_(std::make_unique<TopLevelNavigation>(*this, options_)) {}

WebviewWindow::~WebviewWindow() {
  if (window_) {
    // The handlers are disconnected before the widgets are destroyed, so no signal raised during
    // destruction calls back into this half-destroyed object.
    g_signal_handlers_disconnect_by_data(window_, this);
    if (webview_) {
      g_signal_handlers_disconnect_by_data(webview_, this);
      // The page bridge's handler is on the content manager, which the engine
      // may keep past the view: a message that came after this window was gone
      // would reach a destroyed window.
      if (WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(webview_)) {
        g_signal_handlers_disconnect_by_data(content, this);
      }
    }
    // Destroying the window also destroys the view it contains.
    gtk_widget_destroy(window_);
  }
  // context_ always holds a reference of its own, either one added for a shared context or the one
  // from creating a new context, so it is dropped here once.
  if (context_) g_object_unref(context_);
}

Result<WebviewWindow*> WebviewWindow::create(Application& app, WebviewOptions options) {
  if (app.webview_window(options.label) != nullptr) {
    return fail(fmt::format("a webview with label `{}` already exists", options.label));
  }
  std::unique_ptr<WebviewWindow> window(new WebviewWindow(app, std::move(options)));
  // If build() fails, the unique_ptr deletes the partly built window. The destructor copes with
  // that, because it only touches window_, webview_ and context_ when they are set.
  if (auto built = window->build(); !built) return std::unexpected(built.error());
  WebviewWindow* raw = window.get();
  app.adopt_window(std::move(window));
  // The Application owns the window from here. The pointer returned stays valid until the
  // Application drops it, for example after close().
  return raw;
}

Status WebviewWindow::build() {
  // A shared context gets an extra reference so that the destructor's unref balances it.
  if (options_.web_context) {
    context_ = WEBKIT_WEB_CONTEXT(g_object_ref(options_.web_context));
  } else if (options_.data_dir.empty() || options_.incognito) {
    context_ = webkit_web_context_new_ephemeral();
  } else {
    std::error_code ec;
    std::filesystem::create_directories(options_.data_dir, ec);
    // Persistent storage is split under data_dir into a "data" directory for website data and a
    // "cache" directory.
    const std::string data = (options_.data_dir / "data").string();
    const std::string cache = (options_.data_dir / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  }
  if (!options_.web_context) {
    // The app scheme is registered only on a context this window made, and &app_ is its data,
    // which serve_app_scheme reads the assets from. Marking the scheme secure lets its pages count
    // as a secure context.
    webkit_web_context_register_uri_scheme(context_, kAppScheme, serve_app_scheme, &app_, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_),
                                                          kAppScheme);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (options_.content_filter) webkit_user_content_manager_add_filter(content, options_.content_filter.get());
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
    // The handler name must match the one the bridge script posts to. Without this registration,
    // the signal below would never fire for it.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName, nullptr);
    const std::string message_signal = fmt::format("script-message-with-reply-received::{}", kBridgeHandlerName);
    g_signal_connect(content, message_signal.c_str(),
                     G_CALLBACK((+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer data) -> gboolean {
                       auto* self = static_cast<WebviewWindow*>(data);
                       // url() is read when each message arrives, so the answer sees the current
                       // document, or the pending URL before a deferred first load.
                       answer_page_message(self->app_, {self->options_.label, self->url(), self->bridge_nonce_}, value,
                                           reply);
                       // Returning TRUE tells WebKit that this handler answers through reply.
                       return TRUE;
                     })),
                     this);
  }
  // This script is added after the bridge script, so at document start it runs with the bridge
  // already in place.
  if (!options_.init_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(options_.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // The context and the content manager are passed at construction because the view takes them
  // only then. Afterwards the view holds the manager, so the local reference is dropped.
  webview_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (webview_ == nullptr) return fail("the web engine could not create a view");

  window_ = gtk_application_window_new(app_.gtk_application());
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), options_.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window_), options_.resizable);
  // The default size is in logical pixels and is rounded, so 800.6 becomes 801.
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(std::lround(options_.width)),
                              static_cast<int>(std::lround(options_.height)));
  // Minimum size and position are applied before the window is shown.
  if (options_.min_size) set_min_inner_size(options_.min_size->first, options_.min_size->second);
  if (options_.position) set_position(options_.position->first, options_.position->second);
  gtk_window_set_keep_above(GTK_WINDOW(window_), options_.always_on_top);
  gtk_window_set_keep_below(GTK_WINDOW(window_), options_.always_on_bottom);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));

  g_signal_connect(webview_, "decide-policy",
                   G_CALLBACK((+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     auto* self = static_cast<WebviewWindow*>(data);
                     return self->navigation_->decide_policy(decision, type);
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
                     static_cast<WebviewWindow*>(data)->navigation_->on_load_changed(event);
                   })),
                   this);
  g_signal_connect(webview_, "load-failed",
                   G_CALLBACK((+[](WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer data)
                                  -> gboolean {
                     auto* self = static_cast<WebviewWindow*>(data);
                     // TRUE means the failure was handled, so WebKit does not show its own error
                     // page.
                     return self->navigation_->on_load_failed(failing_uri ? failing_uri : "") ? TRUE : FALSE;
                   })),
                   this);
  g_signal_connect(window_, "delete-event", G_CALLBACK((+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<WebviewWindow*>(data);
                     // Without a callback, or when the callback returns false, GTK goes on with
                     // its default close. A true result keeps the window open.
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
                     // Each configure event reports Moved and then Resized. For example, at scale
                     // 2 a window at (100, 50) sized 800×600 reports (200, 100) and 1600×1200.
                     self->options_.on_window_event(WindowEvent{WindowEvent::Kind::Moved, x * scale, y * scale});
                     self->options_.on_window_event(WindowEvent{WindowEvent::Kind::Resized, 0, 0,
                                                                static_cast<std::uint32_t>(std::max(0, width) * scale),
                                                                static_cast<std::uint32_t>(std::max(0, height) * scale)});
                     // Returning FALSE lets GTK handle the configure event as usual.
                     return FALSE;
                   })),
                   this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK((+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                     auto* self = static_cast<WebviewWindow*>(data);
                     // Both flags mirror the latest state event; is_maximized() also asks GTK
                     // directly.
                     self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     return FALSE;
                   })),
                   this);

  if (options_.defer_first_load && !options_.url.empty()) {
    first_load_pending_ = true;
    // The posted task checks that the same window is still registered under this label and that no
    // navigate() has cleared the pending flag. This covers a window that was closed, or whose
    // label was reused, before the main loop ran the task.
    post([&app = app_, label = options_.label, self = this] {
      // The window may be gone, or already sent elsewhere by navigate().
      if (app.webview_window(label) != self || !self->first_load_pending_) return;
      (void)self->navigate(self->options_.url);
    });
  } else if (auto loaded = navigate(options_.url); !loaded) {
    // An empty URL always ends here, because a deferred load needs a non-empty URL and navigate()
    // refuses an empty one. So create() fails for a window without a URL.
    return loaded;
  }
  // The view is shown even when the window stays hidden, so a later show() displays the page
  // without another step.
  gtk_widget_show_all(GTK_WIDGET(webview_));
  if (options_.visible) {
    gtk_widget_show(window_);
    if (options_.focused) focus();
  }
  return {};
}

Status WebviewWindow::navigate(const std::string& url) {
  if (url.empty()) return fail("empty URL");
  // Clearing the flag makes a pending deferred first load give way to this navigation.
  first_load_pending_ = false;
  // navigation_ records the program's own request before WebKit starts the load.
  navigation_->load_requested(url);
  webkit_web_view_load_uri(webview_, url.c_str());
  return {};
}

std::string WebviewWindow::url() const {
  // While the deferred first load is pending, this reports the URL that will load rather than the
  // view's URI. With no URI it returns "".
  if (first_load_pending_) return options_.url;
  const char* uri = webview_ ? webkit_web_view_get_uri(webview_) : nullptr;
  return uri ? uri : "";
}

Status WebviewWindow::eval(const std::string& script) {
  if (webview_ == nullptr) return fail("the webview is gone");
  // The call is fire-and-forget: with no callback, the script's result and any error are dropped.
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
  // The Call is owned by the async callback from here. The callback adopts it into a unique_ptr,
  // so it is freed on both the error path and the success path.
  auto* call = new Call{std::move(done), strings_as_text};
  webkit_web_view_evaluate_javascript(
      webview_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          // done receives the engine's error text in place of a value.
          call->done(fail(take_error_text(error)));
          return;
        }
        char* text = nullptr;
        // For a script yielding the string a"b, eval_with_text gives the text a"b, while
        // eval_with_result gives the JSON "a\"b". An undefined result, or a value that produces no
        // text, gives "null".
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
  // gtk_window_present raises the window, and grabbing focus on the view sends keyboard input to
  // the page.
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(webview_));
}
void WebviewWindow::unminimize() { gtk_window_deiconify(GTK_WINDOW(window_)); }
bool WebviewWindow::is_visible() const { return gtk_widget_get_visible(window_); }
bool WebviewWindow::is_minimized() const { return minimized_; }
// The cached state is OR-ed with GTK's own answer, so a maximize seen by either one counts.
bool WebviewWindow::is_maximized() const { return maximized_ || gtk_window_is_maximized(GTK_WINDOW(window_)); }

void WebviewWindow::set_position(double x, double y) {
  gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

// Sizes are rounded and clamped to at least 1, so 0.4 becomes 1.
void WebviewWindow::set_inner_size(double width, double height) {
  gtk_window_resize(GTK_WINDOW(window_), std::max(1, static_cast<int>(std::lround(width))),
                    std::max(1, static_cast<int>(std::lround(height))));
}

void WebviewWindow::set_min_inner_size(double width, double height) {
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(std::lround(width));
  hints.min_height = static_cast<int>(std::lround(height));
  // Only the minimum fields of hints are used, because GDK_HINT_MIN_SIZE is the only flag passed.
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

void WebviewWindow::set_always_on_top(bool on) { gtk_window_set_keep_above(GTK_WINDOW(window_), on); }
void WebviewWindow::set_always_on_bottom(bool on) { gtk_window_set_keep_below(GTK_WINDOW(window_), on); }

// The Application drops the window under this label. No delete-event is raised, so on_window_event
// is not asked.
void WebviewWindow::close() { app_.forget_window(options_.label); }

void WebviewWindow::go_back() { webkit_web_view_go_back(webview_); }
void WebviewWindow::go_forward() { webkit_web_view_go_forward(webview_); }
void WebviewWindow::reload() { webkit_web_view_reload(webview_); }

void WebviewWindow::add_content_filter(const ContentFilter& filter) {
  // Nothing happens when the view is gone or the filter is empty.
  if (!webview_ || !filter) return;
  webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(webview_), filter.get());
}

void WebviewWindow::remove_content_filter(const std::string& id) {
  if (!webview_ || id.empty()) return;
  webkit_user_content_manager_remove_filter_by_id(webkit_web_view_get_user_content_manager(webview_), id.c_str());
}

// A scale reported below 1 is treated as 1.
double WebviewWindow::scale_factor() const { return std::max(1, gtk_widget_get_scale_factor(window_)); }

Result<PhysicalSize> WebviewWindow::outer_size() const {
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window == nullptr) return fail("the window is not realised");
  GdkRectangle frame;
  // The frame extents include the window-manager decorations, so the outer size is at least the
  // inner size. For example, an 802×632 frame at scale 2 gives 1604×1264.
  gdk_window_get_frame_extents(gdk_window, &frame);
  const int scale = static_cast<int>(scale_factor());
  return PhysicalSize{static_cast<std::uint32_t>(frame.width * scale), static_cast<std::uint32_t>(frame.height * scale)};
}

Result<PhysicalSize> WebviewWindow::inner_size() const {
  if (gtk_widget_get_window(window_) == nullptr) return fail("the window is not realised");
  int width = 0, height = 0;
  // This is the same inner size that configure-event reports, and the size set_inner_size takes,
  // scaled up to physical pixels.
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  const int scale = static_cast<int>(scale_factor());
  return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
}

std::optional<Monitor> WebviewWindow::current_monitor() const {
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  GdkDisplay* display = gdk_display_get_default();
  // An unrealised window or a missing default display gives no monitor rather than a guess.
  if (gdk_window == nullptr || display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  if (monitor == nullptr) return std::nullopt;
  return describe(monitor);
}

std::optional<Monitor> WebviewWindow::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // When no monitor is marked primary, the first one the display lists is used.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  return describe(monitor);
}

std::vector<Monitor> WebviewWindow::monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  // The monitors are listed in the display's own order, each described as physical pixels.
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    out.push_back(describe(gdk_display_get_monitor(display, i)));
  }
  return out;
}

}  // namespace velmor::shell

namespace velmor::shell {
std::string webview_engine_version() {
  // The version comes from the WebKit library loaded at run time, as "major.minor.micro".
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
}
}  // namespace velmor::shell
