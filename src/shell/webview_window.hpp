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

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;

namespace velmor::shell {

class Application;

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

  std::function<void(PageLoad, const std::string& url)> on_page_load;
  // Decides every top-level navigation; true allows it. Unset: allow.
  std::function<bool(const std::string& url)> on_navigation;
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
  std::string url() const;
  // Evaluates without waiting for a result.
  Status eval(const std::string& script);
  // Calls `done` on the main thread with the JSON text of the script's value.
  void eval_with_result(const std::string& script, std::function<void(Result<std::string>)> done);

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
  bool decide_policy(WebKitPolicyDecision* decision, int type);
  void handle_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply);

  Application& app_;
  WebviewOptions options_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* webview_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::string bridge_nonce_;
  bool minimized_ = false;
  bool maximized_ = false;
};

}  // namespace velmor::shell

namespace velmor::shell {
// The web engine's version, "major.minor.micro".
std::string webview_engine_version();
}  // namespace velmor::shell
