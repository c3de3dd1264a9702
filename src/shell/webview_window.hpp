// A top-level GTK window holding one WebKitGTK view with its own web context.
// Main thread only: every member must be called on the thread that runs the
// main loop (other threads go through shell::post / shell::invoke).
//
// Sizes and positions follow one model: queries report physical pixels
// (logical × scale factor) and the set operations take logical pixels, so that
// callers divide by the scale factor exactly once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "shell/content_filter.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace velmor::shell {

class Application;
class TopLevelNavigation;

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Monitor {
  // Work area (the monitor without the desktop's panels), physical pixels.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};

enum class PageLoad { Started, Finished };

struct WindowEvent {
  enum class Kind { CloseRequested, Moved, Resized } kind;
  std::int32_t x = 0;  // Moved: physical position
  std::int32_t y = 0;
  std::uint32_t width = 0;  // Resized: physical inner size
  std::uint32_t height = 0;
};

// How a navigation was started, as far as the web engine reports it.
enum class NavigationCause {
  link,          // a link was activated (a click, or a script's `click()` on it)
  form,          // a form was submitted or resubmitted
  back_forward,  // the history was walked
  reload,
  script,        // anything else a page started: a location change, window.open into
                 // the same view, a meta refresh, a frame reaching for the top
  program,       // this program's own WebviewWindow::navigate
};

// Which frame a navigation loads into, as far as it is known when asked.
enum class NavigationFrame {
  top,      // the view's top-level document
  unknown,  // the engine did not say: it may be a frame's load
};

struct NavigationRequest {
  std::string uri;  // the target
  NavigationCause cause = NavigationCause::script;
  NavigationFrame frame = NavigationFrame::unknown;
  bool user_gesture = false;  // started while the user interacted with the page
  bool redirect = false;      // a server redirect of a navigation already under way
};

enum class NavigationVerdict { allow, refuse };

// Serves the program's own pages under the "velmor-app" scheme.
inline constexpr const char* kAppScheme = "velmor-app";

struct WebviewOptions {
  std::string label;
  std::string title;
  std::string url;
  double width = 800;
  double height = 600;
  std::optional<std::pair<double, double>> min_size;
  std::optional<std::pair<double, double>> position;
  bool decorations = true;
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  // Injected at document start into the top frame of every document.
  std::string init_script;
  // Gives the page the native command bridge (top frame only). Only the side
  // panel has it; browser tabs never do.
  bool page_bridge = false;
  // Where the web engine keeps cookies and storage; empty: ephemeral.
  std::filesystem::path data_dir;
  bool incognito = false;
  // A web context shared with other views, which its owner set up (the
  // browser tabs' one); when set, data_dir and incognito are not looked at,
  // and the program's own page scheme is not served in it.
  WebKitWebContext* web_context = nullptr;
  // Starts the first load from the main loop once create() has returned
  // rather than inside it: the engine launches its helper processes on that
  // first load, and the caller's next steps then overlap that launch. A
  // navigate() before then replaces the first load.
  bool defer_first_load = false;
  // Requests that the web engine refuses for this view whatever loads them
  // (a compiled content filter); in place before the view loads anything.
  ContentFilter content_filter;

  // Reports each allowed load of the top-level document: Started when it
  // begins, then once Finished with the URL of the document it left in the
  // view (a load that failed before showing anything reports the page that
  // stayed; a refused navigation reports nothing).
  std::function<void(PageLoad, const std::string& url)> on_page_load;

  // Top-level navigation policy. Every navigation of the view's top-level
  // document goes through it, however started (link, form, script, meta
  // refresh, a frame targeting the top, redirect, history, reload, and this
  // program's own navigate()); frame loads that stay in their frame are
  // allowed whatever it says. Unset: everything is allowed.
  //
  // `decide_navigation` must be quick and free of side effects: the web
  // engine does not say which frame a navigation is for, so it is also asked
  // about navigations with frame == unknown, and its verdict only takes
  // effect once the navigation turns out to load the top-level document.
  // Where the frame is known when the engine asks (this program's loads,
  // links and forms, redirects of the top document's load) a refused
  // navigation is stopped before any request leaves. Otherwise the load is
  // stopped as it starts as the top-level load (a request may already be on
  // its way, but no response is used), and a refused document that commits
  // without a request (about:blank) is replaced by the page that was there.
  // Main thread.
  std::function<NavigationVerdict(const NavigationRequest&)> decide_navigation;
  // Called once for each top-level navigation that `decide_navigation`
  // refused (request.frame == top), after the view stopped it: this is where
  // a refusal is logged or the target handed to another program.
  std::function<void(const NavigationRequest&)> on_navigation_refused;
  // Applies a refusal also where the frame is not known, before any request
  // leaves: a frame's own load is then refused too, and on_navigation_refused
  // is called for it with frame == unknown. For views whose pages must not
  // reach a refused address from any frame (the browser tabs).
  bool refuse_in_any_frame = false;
  // Observes a top-level response that was not shown because the view cannot
  // display it (it would have been a download).
  std::function<void(const std::string& url)> on_download_refused;
  // Requests for a new window are always denied; this only observes them.
  std::function<void(const std::string& url)> on_new_window;
  // Returns true when the close request must be prevented.
  std::function<bool(const WindowEvent&)> on_window_event;
};

class WebviewWindow {
 public:
  // Builds and registers the window under its label.
  static Result<WebviewWindow*> create(Application& app, WebviewOptions options);
  ~WebviewWindow();

  const std::string& label() const { return options_.label; }
  WebKitWebView* webview() const { return webview_; }

  Status navigate(const std::string& url);
  // The view's own steps through its history and its reload.
  void go_back();
  void go_forward();
  void reload();
  std::string url() const;
  // Evaluates without waiting for a result.
  Status eval(const std::string& script);
  // Calls `done` on the main thread with the JSON text of the script's value.
  // Fails, never calling `done`, when the view is gone.
  Status eval_with_result(const std::string& script, std::function<void(Result<std::string>)> done);
  // The same, except that a value that is a string comes as its own text
  // rather than as JSON, so that a long text is never escaped here.
  Status eval_with_text(const std::string& script, std::function<void(Result<std::string>)> done);
  // The view's content filters beside the one of its options: added to
  // those it has (an empty one adds nothing), or taken out by the name it was
  // compiled under (an empty name takes none).
  void add_content_filter(const ContentFilter& filter);
  void remove_content_filter(const std::string& id);

  void show();
  void hide();
  void focus();
  void unminimize();
  bool is_visible() const;
  bool is_minimized() const;
  bool is_maximized() const;
  void set_position(double x, double y);
  void set_inner_size(double width, double height);
  void set_min_inner_size(double width, double height);
  void set_always_on_top(bool on);
  void set_always_on_bottom(bool on);
  void close();  // destroys the window without a close request

  double scale_factor() const;
  Result<PhysicalSize> outer_size() const;
  Result<PhysicalSize> inner_size() const;
  std::optional<Monitor> current_monitor() const;
  static std::optional<Monitor> primary_monitor();
  static std::vector<Monitor> monitors();

 private:
  WebviewWindow(Application& app, WebviewOptions options);
  Status build();
  Status evaluate(const std::string& script, bool strings_as_text, std::function<void(Result<std::string>)> done);

  Application& app_;
  WebviewOptions options_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* webview_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::string bridge_nonce_;
  bool minimized_ = false;
  bool first_load_pending_ = false;
  bool maximized_ = false;
  // The top-level navigation policy and the load events' bookkeeping
  // (shell/webview_navigation.hpp).
  std::unique_ptr<TopLevelNavigation> navigation_;
};

}  // namespace velmor::shell

namespace velmor::shell {
// The web engine's version, "major.minor.micro".
std::string webview_engine_version();
}  // namespace velmor::shell
