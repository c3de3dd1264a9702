#include "window/sidepanel.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "disclosure/host_disclosure.hpp"
#include "log/log.hpp"
#include "shell/application.hpp"
#include "shell/dispatch.hpp"
#include "shell/opener.hpp"
#include "shell/webview_window.hpp"
#include "sidecar/spawn_env.hpp"
#include "window/init_script.hpp"
#include "window/placement.hpp"
#include "window/relay_probe.hpp"
#include "window/sidepanel_services.hpp"
#include "window/sidepanel_urls.hpp"
#include "window/state_writer.hpp"

namespace velmor::window {

std::atomic<bool> SIDEPANEL_STARTING{false};
std::atomic<bool> SIDEPANEL_LOAD_FAILED{false};

namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(250);
constexpr auto kQueryBound = std::chrono::seconds(2);

// The URL of the document the panel last finished loading; empty while a new
// load is under way. Main thread only. The webview reports a requested URL as
// soon as the load is asked for, yet scripts keep running in the old document
// until the new one commits, so only a finished load says where an evaluation
// lands.
std::string settled_document_url;

std::filesystem::path data_root() { return sidecar::velmor_data_root(); }

shell::WebviewWindow* panel(shell::Application& app) { return app.webview_window(kSidepanelLabel); }

// Runs `work` on the main thread: at once when already there.
void on_main(std::function<void()> work) {
  if (shell::on_main_thread()) {
    work();
  } else {
    shell::post(std::move(work));
  }
}

std::optional<std::string> relay_secret(shell::Application& app) {
  auto services = app.state<SidepanelServices>();
  return services && services->relay_session_secret ? services->relay_session_secret() : std::nullopt;
}

// Tells the rest of the program (hub installs) whether the panel's document can
// take a script: not while a new one is on its way, yes once the relay's
// side-panel document has finished loading.
void report_document(shell::Application& app, bool finished) {
  auto services = app.state<SidepanelServices>();
  if (!services) return;
  const auto& report = finished ? services->document_finished : services->document_started;
  if (report) report();
}

std::optional<std::uint16_t> current_relay_port(shell::Application& app) {
  auto services = app.state<SidepanelServices>();
  if (!services || !services->relay_port) return std::nullopt;
  return services->relay_port();
}

window::PhysicalSize to_window_size(const shell::PhysicalSize& size) { return {size.width, size.height}; }

WorkArea work_area_of(const shell::Monitor& monitor) {
  return logical_work_area(MonitorDescription{PhysicalRect{monitor.x, monitor.y, monitor.width, monitor.height},
                                              monitor.scale});
}

std::optional<WorkArea> chosen_work_area(const shell::WebviewWindow& window) {
  if (auto monitor = window.current_monitor()) return work_area_of(*monitor);
  if (auto primary = shell::WebviewWindow::primary_monitor()) return work_area_of(*primary);
  return std::nullopt;
}

std::optional<std::vector<WorkArea>> all_work_areas() {
  std::vector<WorkArea> areas;
  for (const auto& monitor : shell::WebviewWindow::monitors()) areas.push_back(work_area_of(monitor));
  return areas;
}

FrameInsets measure_insets(const shell::WebviewWindow& window) {
  auto outer = window.outer_size();
  auto inner = window.inner_size();
  Result<window::PhysicalSize> outer_size =
      outer ? Result<window::PhysicalSize>(to_window_size(*outer)) : std::unexpected(outer.error());
  Result<window::PhysicalSize> inner_size =
      inner ? Result<window::PhysicalSize>(to_window_size(*inner)) : std::unexpected(inner.error());
  return frame_insets(outer_size, inner_size, Result<double>(window.scale_factor()));
}

// The placement last applied to the window (main thread). The window reports
// moves and resizes a while after they were asked for, so reports that are
// still on their way from an earlier placement must not be stored as the
// user's: until the window reports where the placement put it (or a second
// has passed, for a window manager that placed it elsewhere), its reports
// are not stored, and a move or resize is only ever stored while the file
// holds the mode that was placed.
struct PlacementEcho {
  SidepanelMode mode = SidepanelMode::dockedRight;
  std::optional<Point> position;  // still awaited
  std::optional<Size> size;       // still awaited
  std::chrono::steady_clock::time_point until{};
};
PlacementEcho placed;
constexpr auto kPlacementSettleTime = std::chrono::seconds(1);

bool close_to(double a, double b) { return std::abs(a - b) < 1.0; }

// True when a report must not be stored: it differs from what the last
// placement still awaits. The awaited report itself is stored (a recentred
// panel's new position is its saved one from then on).
template <class Awaited, class Matches>
bool stale_report(std::optional<Awaited>& awaited, Matches matches) {
  if (!awaited) return false;
  if (std::chrono::steady_clock::now() >= placed.until || matches(*awaited)) {
    awaited.reset();
    return false;
  }
  return true;
}
bool stale_move(const Point& p) {
  return stale_report(placed.position, [&](const Point& a) { return close_to(p.x, a.x) && close_to(p.y, a.y); });
}
bool stale_resize(const Size& s) {
  return stale_report(placed.size,
                      [&](const Size& a) { return close_to(s.width, a.width) && close_to(s.height, a.height); });
}

void place(shell::WebviewWindow& window, Placement placement, const SidepanelState& state) {
  const auto plan = plan_placement(placement, state, chosen_work_area(window), all_work_areas(),
                                   [&window] { return measure_insets(window); });
  placed = PlacementEcho{state.mode, plan.move_to, plan.inner_size,
                         std::chrono::steady_clock::now() + kPlacementSettleTime};
  if (plan.move_to) window.set_position(plan.move_to->x, plan.move_to->y);
  if (plan.inner_size) window.set_inner_size(plan.inner_size->width, plan.inner_size->height);
  if (plan.min_inner_size) window.set_min_inner_size(plan.min_inner_size->width, plan.min_inner_size->height);
}

void deliver_secret_now(shell::Application& app, shell::WebviewWindow& window, const std::string& secret,
                        std::uint16_t kept_port) {
  // Only the relay's own page gets the secret: never another local port, an
  // external page, the starting page or a frame (the evaluation runs in the
  // top frame). While a load is under way the secret waits for its finish.
  const auto relay_port = current_relay_port(app);
  const auto is_relay_page = [&](const std::string& url) {
    return is_relay_origin_url(url, kept_port) || (relay_port && is_relay_origin_url(url, *relay_port));
  };
  if (!is_relay_page(settled_document_url) || !is_relay_page(window.url())) return;
  if (auto evaluated = window.eval(build_relay_secret_delivery_js(secret)); !evaluated) {
    log::warn(log::kWindow, "Failed to deliver relay session secret to the sidepanel: " + evaluated.error().text());
  }
}

void on_page_load(shell::Application& app, std::uint16_t kept_port, shell::PageLoad event, const std::string& url) {
  if (event == shell::PageLoad::Started) {
    settled_document_url.clear();
    report_document(app, false);
    return;
  }
  settled_document_url = url;
  if (url == "about:blank" || is_starting_page_url(url)) return;
  shell::WebviewWindow* window = panel(app);
  if (auto secret = relay_secret(app); secret && window) deliver_secret_now(app, *window, *secret, kept_port);
  if (!relay_port_answers(kept_port, kProbeTimeout)) {
    SIDEPANEL_LOAD_FAILED.exchange(true);
    log::warn(log::kWindow,
              fmt::format("Sidepanel finished loading {} while nothing listened on 127.0.0.1:{} — the WebView is on "
                          "its error page; it will be navigated back on the sidecar's next READY",
                          log::clip_for_log(url), kept_port));
    return;
  }
  SIDEPANEL_LOAD_FAILED.exchange(false);
  if (is_sidepanel_document_url(url, kept_port)) report_document(app, true);
  log::info(log::kWindow, "Sidepanel finished loading " + log::clip_for_log(url));
}

shell::NavigationVerdict judge_navigation(const shell::NavigationRequest& request) {
  return classify_navigation(request.uri) == NavigationDecision::allow ? shell::NavigationVerdict::allow
                                                                       : shell::NavigationVerdict::refuse;
}

// A refused top-level navigation: logged, and web and mail links go to the
// system browser.
void on_navigation_refused(const shell::NavigationRequest& request) {
  if (decide_navigation(request.uri) == NavigationDecision::open_externally) {
    shell::open_in_default_handler(request.uri);
  }
}

void on_new_window(const std::string& url) {
  if (decide_new_window(url) == NewWindowDecision::open_externally) shell::open_in_default_handler(url);
}

bool on_window_event(shell::Application& app, const shell::WindowEvent& event) {
  shell::WebviewWindow* window = panel(app);
  switch (event.kind) {
    case shell::WindowEvent::Kind::CloseRequested:
      // Closing only hides the panel; it lives until the program ends.
      if (window) window->hide();
      return true;
    case shell::WindowEvent::Kind::Moved: {
      if (!window) return false;
      auto position = moved_position(event.x, event.y, window->is_minimized(), window->scale_factor());
      if (position && !stale_move(*position)) {
        submit_state_change(data_root(), [position = *position, mode = placed.mode](SidepanelState& state) {
          return state.mode == mode && record_move(state, position);
        });
      }
      return false;
    }
    case shell::WindowEvent::Kind::Resized: {
      if (!window) return false;
      auto size = resized_size(event.width, event.height, window->is_minimized(), window->is_maximized(),
                               window->scale_factor());
      if (size && !stale_resize(*size)) {
        submit_state_change(data_root(), [size = *size, mode = placed.mode](SidepanelState& state) {
          if (state.mode != mode) return false;
          record_resize(state, size);
          return true;
        });
      }
      return false;
    }
  }
  return false;
}

void create_sidepanel(shell::Application& app, std::uint16_t port) {
  report_document(app, false);
  const SidepanelState state = SidepanelState::load(data_root());
  const bool starting = SIDEPANEL_STARTING.load();
  const std::string url = starting ? std::string(kStartPageUrl) : relay_page_url(port);
  const auto secret = relay_secret(app);
  const auto disclosure = disclosure::CURRENT.get();
  const std::string script = build_sidepanel_init_script(InitScriptInputs{
      .host_disclosure_script = disclosure ? disclosure->page_script() : std::string(),
      .locale = system_locale(),
      .relay_secret = secret,
      .document_is_relay_origin = !starting,
      .relay_port = port,
  });
  const double width = is_docked(state.mode) ? state.docked_width : state.width;
  log::info(log::kWindow, "Creating sidepanel window",
            {log::display("mode", mode_json_text(state.mode)), log::field("x", state.x), log::field("y", state.y),
             log::field("width", width), log::field("height", state.height),
             log::field("always_on_top", state.always_on_top), log::field("always_on_bottom", state.always_on_bottom),
             log::field("url", url)});
  const auto started = std::chrono::steady_clock::now();

  shell::WebviewOptions options;
  options.label = kSidepanelLabel;
  options.title = "Velmor";
  options.url = url;
  options.init_script = script;
  options.width = width;
  options.height = state.height;
  options.min_size = std::pair{kMinInnerWidth, kMinInnerHeight};
  options.position = std::pair{state.x, state.y};
  options.always_on_top = state.always_on_top;
  options.always_on_bottom = state.always_on_bottom;
  options.page_bridge = true;
  options.data_dir = app.app_local_data_dir() / "sidepanel";
  options.on_page_load = [&app, port](shell::PageLoad event, const std::string& loaded) {
    on_page_load(app, port, event, loaded);
  };
  // An allowed top-level navigation reports its document as started when
  // its load starts (on_page_load), before anything of it is shown.
  options.decide_navigation = judge_navigation;
  options.on_navigation_refused = on_navigation_refused;
  options.on_new_window = on_new_window;
  options.on_window_event = [&app](const shell::WindowEvent& event) { return on_window_event(app, event); };
  // The relay is spawned right after this returns; its start overlaps the
  // engine's launch of its helper processes for the starting page.
  options.defer_first_load = true;

  auto created = shell::WebviewWindow::create(app, std::move(options));
  if (!created) {
    log::error(log::kWindow, "Failed to create sidepanel window: " + created.error().text());
    return;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::info(log::kWindow, "Sidepanel window created", {log::field("elapsed_ms", elapsed.count())});
  place(**created, Placement::creation, state);
}

void reshow_sidepanel(shell::Application& app, shell::WebviewWindow& window, std::uint16_t port) {
  log::info(log::kWindow, "Sidepanel window exists; showing it",
            {log::field("visible", window.is_visible()), log::field("minimized", window.is_minimized())});
  window.unminimize();
  window.show();
  window.focus();
  reload_sidepanel_if_load_failed(app, port);
  place(window, Placement::reshow, SidepanelState::load(data_root()));
}

}  // namespace

std::string system_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string locale = value;
    // "de_DE.UTF-8@euro" becomes the language tag "de-DE".
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return "en";
    for (char& c : locale) {
      if (c == '_') c = '-';
    }
    return locale;
  }
  return "en";
}

void show_sidepanel(shell::Application& app, std::uint16_t port) {
  on_main([&app, port] {
    if (shell::WebviewWindow* window = panel(app)) {
      reshow_sidepanel(app, *window, port);
    } else {
      create_sidepanel(app, port);
    }
  });
}

bool toggle_sidepanel(shell::Application& app, std::uint16_t port) {
  auto toggled = shell::invoke(
      [&app, port] {
        shell::WebviewWindow* window = panel(app);
        if (window == nullptr) {
          log::info(log::kWindow, "Sidebar toggle: no window yet, creating it");
          show_sidepanel(app, port);
          return true;
        }
        if (window->is_visible() && !window->is_minimized()) {
          log::info(log::kWindow, "Sidebar toggle: window is visible, hiding it");
          window->hide();
          return false;
        }
        log::info(log::kWindow, "Sidebar toggle: window exists but is hidden or minimized, showing it");
        show_sidepanel(app, port);
        return true;
      },
      kQueryBound);
  return toggled.value_or(false);
}

bool is_sidepanel_visible(shell::Application& app) {
  auto visible = shell::invoke(
      [&app] {
        shell::WebviewWindow* window = panel(app);
        return window != nullptr && window->is_visible();
      },
      kQueryBound);
  return visible.value_or(false);
}

void complete_sidepanel_startup(shell::Application& app, std::uint16_t port) {
  if (!SIDEPANEL_STARTING.exchange(false)) return;
  on_main([&app, port] {
    shell::WebviewWindow* window = panel(app);
    if (window == nullptr) return;
    if (auto navigated = window->navigate(relay_page_url(port)); !navigated) {
      SIDEPANEL_LOAD_FAILED.exchange(true);
      log::warn(log::kWindow, "Could not navigate the starting page to Velmor",
                {log::display("error", navigated.error().text())});
    }
  });
}

void reload_sidepanel_if_load_failed(shell::Application& app, std::uint16_t port) {
  if (SIDEPANEL_STARTING.load()) return;
  if (!SIDEPANEL_LOAD_FAILED.exchange(false)) return;
  on_main([&app, port] {
    shell::WebviewWindow* window = panel(app);
    if (window == nullptr) return;
    const std::string url = relay_page_url(port);
    log::info(log::kWindow, "Sidepanel's last navigation failed; navigating it to " + url);
    if (auto navigated = window->navigate(url); !navigated) {
      log::error(log::kWindow, fmt::format("Failed to navigate the sidepanel back to {}: {}", url,
                                           navigated.error().text()));
    }
  });
}

void deliver_relay_session_secret(shell::Application& app, const std::string& secret) {
  on_main([&app, secret] {
    shell::WebviewWindow* window = panel(app);
    if (window == nullptr) return;
    const auto port = current_relay_port(app);
    deliver_secret_now(app, *window, secret, port.value_or(0));
  });
}

namespace {

// What a settings change asks of the window, carried out on the main thread.
struct WindowUpdate {
  SidepanelState state;
  bool place = false;     // the mode-change placement, then the push decision
  bool stacking = false;  // always on top / at the bottom from the state
  bool present = false;   // unminimise, show and focus (a reset)
  bool push = false;      // the push decision alone
};

// At most one window update waits for the main thread; later changes fold
// into it and the latest state wins, so a burst of actions costs the main
// thread one placement. The lock is only held to copy the slot.
struct PendingWindowUpdate {
  std::mutex mutex;
  std::optional<WindowUpdate> update;
};

// Never destroyed: the state writer may still hand in an update at exit.
PendingWindowUpdate& pending_window_update() {
  static PendingWindowUpdate* pending = new PendingWindowUpdate;
  return *pending;
}

void decide_push_now(shell::Application& app, const SidepanelState& state) {
  shell::WebviewWindow* window = panel(app);
  std::optional<WorkArea> area;
  if (window) {
    if (auto monitor = window->current_monitor()) area = work_area_of(*monitor);
  }
  decide_push(state, window != nullptr, area, [window] { return measure_insets(*window); });
}

void apply_window_update(shell::Application& app) {
  WindowUpdate update;
  {
    auto& pending = pending_window_update();
    std::lock_guard lock(pending.mutex);
    if (!pending.update) return;
    update = *pending.update;
    pending.update.reset();
  }
  if (shell::WebviewWindow* window = panel(app)) {
    if (update.place) {
      window->unminimize();
      place(*window, Placement::mode_change, update.state);
    }
    if (update.stacking) {
      window->set_always_on_top(update.state.always_on_top);
      window->set_always_on_bottom(update.state.always_on_bottom);
    }
    if (update.present) {
      window->unminimize();
      window->show();
      window->focus();
    }
  }
  if (update.place || update.push) decide_push_now(app, update.state);
}

// Runs on the state writer once the change is stored.
void schedule_window_update(shell::Application& app, const SidepanelState& state, const WindowUpdate& wanted) {
  bool post = false;
  {
    auto& pending = pending_window_update();
    std::lock_guard lock(pending.mutex);
    if (!pending.update) {
      pending.update = wanted;
      post = true;
    } else {
      pending.update->place |= wanted.place;
      pending.update->stacking |= wanted.stacking;
      pending.update->present |= wanted.present;
      pending.update->push |= wanted.push;
    }
    pending.update->state = state;
  }
  if (post) on_main([&app] { apply_window_update(app); });
}

// Stores a settings change, then asks the window for what it needs.
void change_settings(shell::Application& app, std::function<bool(SidepanelState&)> change, WindowUpdate wanted) {
  submit_state_change(data_root(), std::move(change), [&app, wanted](const SidepanelState& state) {
    WindowUpdate update = wanted;
    // Pushing only happens while it is enabled.
    update.push = wanted.push && state.push_enabled;
    schedule_window_update(app, state, update);
  });
}

}  // namespace

void set_sidepanel_mode(shell::Application& app, SidepanelMode mode) {
  change_settings(
      app,
      [mode](SidepanelState& s) {
        s.mode = mode;
        return true;
      },
      WindowUpdate{.place = true});
}

void set_sidepanel_stack_level(shell::Application& app, std::uint8_t level) {
  change_settings(
      app,
      [level](SidepanelState& s) {
        apply_stack_level(s, level);
        return true;
      },
      WindowUpdate{.stacking = true});
}

void set_sidepanel_push(shell::Application& app, bool enabled) {
  change_settings(
      app,
      [enabled](SidepanelState& s) {
        s.push_enabled = enabled;
        return true;
      },
      WindowUpdate{.push = true});
}

void push_active_window(shell::Application& app) {
  on_main([&app] { decide_push_now(app, SidepanelState::load(data_root())); });
}

void reset_sidepanel_window(shell::Application& app) {
  // The defaults dock right: one change stores them, one window update docks,
  // shows and focuses the panel.
  change_settings(
      app,
      [](SidepanelState& s) {
        s = SidepanelState{};
        return true;
      },
      WindowUpdate{.place = true, .present = true});
}

void apply_window_control(shell::Application& app, const std::string& action) {
  if (action == "float") {
    set_sidepanel_mode(app, SidepanelMode::floating);
  } else if (action == "dock_left") {
    set_sidepanel_mode(app, SidepanelMode::dockedLeft);
  } else if (action == "dock_right") {
    set_sidepanel_mode(app, SidepanelMode::dockedRight);
  } else if (action == "pin_top") {
    set_sidepanel_stack_level(app, 0);
  } else if (action == "hide_below") {
    set_sidepanel_stack_level(app, 2);
  } else if (action == "push_toggle") {
    // Flipped by the writer, so that it flips what earlier queued actions left.
    change_settings(
        app,
        [](SidepanelState& s) {
          s.push_enabled = !s.push_enabled;
          return true;
        },
        WindowUpdate{.push = true});
  } else if (action == "reset") {
    reset_sidepanel_window(app);
  } else {
    log::warn(log::kApp, "ignoring unknown window control action: " + log::clip_for_log(action));
  }
}

}  // namespace velmor::window
