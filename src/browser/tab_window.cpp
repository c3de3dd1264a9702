#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "browser/browser.hpp"
#include "browser/request_filter.hpp"
#include "base/task.hpp"
#include "generated/app_config.hpp"
#include "generated/browser_scripts.hpp"
#include "log/log.hpp"
#include "shell/application.hpp"
#include "shell/dispatch.hpp"
#include "shell/gerror_text.hpp"

namespace velmor::browser {

// Where a tab's view keeps its TabLog, for the context's download handler.
constexpr const char* kTabLogKey = "velmor-tab-log";

// The tabs' two web contexts, made when the first tab needs one, and the
// compiled request filters that keep tab pages off the relay. Main thread.
class TabContexts {
 public:
  explicit TabContexts(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  ~TabContexts() {
    // A context outlives this while a view holds it: its handler must not
    // reach back here.
    for (WebKitWebContext* context : {persistent_, ephemeral_}) {
      if (context == nullptr) continue;
      g_signal_handlers_disconnect_by_data(context, this);
      g_object_unref(context);
    }
    if (filter_store_) g_object_unref(filter_store_);
  }

  WebKitWebContext* get(bool incognito) {
    WebKitWebContext*& slot = incognito ? ephemeral_ : persistent_;
    if (slot == nullptr) {
      slot = incognito ? webkit_web_context_new_ephemeral() : make_persistent();
      refuse_downloads(slot, this);
    }
    return slot;
  }

  // Starts compiling the request filter for these relay ports unless it is
  // compiled or on its way; the future settles on the main thread.
  std::shared_future<Status> prepare_filter(const std::vector<std::uint16_t>& ports) {
    const std::string id = relay_filter_id(ports);
    if (auto it = filters_.find(id); it != filters_.end()) {
      const auto& done = it->second->done;
      // A compilation that failed is tried again rather than kept failing.
      if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready || done.get()) return done;
    }
    auto entry = std::make_shared<CompiledFilter>();
    entry->done = entry->promise.get_future().share();
    filters_[id] = entry;
    const std::string rules = relay_port_rules(ports);
    if (rules == "[]") {
      entry->settle({});
      return entry->done;
    }
    if (filter_store_ == nullptr) {
      filter_store_ = webkit_user_content_filter_store_new((data_dir_ / "request-filters").c_str());
    }
    GBytes* source = g_bytes_new(rules.data(), rules.size());
    webkit_user_content_filter_store_save(
        filter_store_, id.c_str(), source, nullptr,
        +[](GObject* store, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<CompiledFilter>> held(static_cast<std::shared_ptr<CompiledFilter>*>(data));
          GError* error = nullptr;
          WebKitUserContentFilter* filter =
              webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
          CompiledFilter& compiled = **held;
          if (filter == nullptr) {
            compiled.settle(fail(shell::take_error_text(error)));
            return;
          }
          compiled.filter = filter;
          compiled.settle({});
        },
        new std::shared_ptr<CompiledFilter>(entry));
    g_bytes_unref(source);
    return entry->done;
  }

  // Runs `then` once the compilation prepare_filter started for these ports
  // has settled: at once when it has, never when none was started.
  void when_settled(const std::vector<std::uint16_t>& ports, std::function<void()> then) {
    auto it = filters_.find(relay_filter_id(ports));
    if (it == filters_.end()) return;
    if (it->second->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      then();
      return;
    }
    it->second->then.push_back(std::move(then));
  }

  // The compiled filter for these ports; nullptr when they need none.
  Result<WebKitUserContentFilter*> filter(const std::vector<std::uint16_t>& ports) const {
    auto it = filters_.find(relay_filter_id(ports));
    if (it == filters_.end() || it->second->done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      return fail("it was not compiled");
    }
    if (auto done = it->second->done.get(); !done) return std::unexpected(done.error());
    return it->second->filter;
  }

 private:
  WebKitWebContext* make_persistent() {
    std::error_code ec;
    std::filesystem::create_directories(data_dir_, ec);
    if (ec) log::warn(log::kApp, fmt::format("Could not create {}: {}", data_dir_.string(), ec.message()));
    const std::string data = (data_dir_ / "data").string();
    const std::string cache = (data_dir_ / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    // Cookies outlive the program like the rest of the tabs' web data.
    const std::string cookies = (data_dir_ / "data" / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_object_unref(manager);
    return context;
  }

  // Nothing a tab asks to download is ever written: the download is
  // cancelled before it has a destination.
  struct CompiledFilter {
    WebKitUserContentFilter* filter = nullptr;  // nullptr: no port needs a rule
    std::promise<Status> promise;
    std::shared_future<Status> done;
    std::vector<std::function<void()>> then;  // run once settled
    void settle(Status status) {
      promise.set_value(std::move(status));
      for (auto& next : std::exchange(then, {})) next();
    }
    ~CompiledFilter() {
      if (filter) webkit_user_content_filter_unref(filter);
    }
  };

  // The refusal is logged through the log of the tab whose view asked.
  static void refuse_downloads(WebKitWebContext* context, TabContexts* self) {
    g_signal_connect(context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
                       WebKitURIRequest* request = webkit_download_get_request(download);
                       const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
                       WebKitWebView* view = webkit_download_get_web_view(download);
                       auto* held = view ? static_cast<std::shared_ptr<TabLog>*>(
                                               g_object_get_data(G_OBJECT(view), kTabLogKey))
                                         : nullptr;
                       TabLog& log = held ? **held : *static_cast<TabContexts*>(data)->viewless_log_;
                       if (!download_allowed(uri ? uri : "", log)) {
                         g_signal_connect(download, "decide-destination",
                                          G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer) -> gboolean {
                                            webkit_download_cancel(d);
                                            return TRUE;
                                          }),
                                          nullptr);
                         webkit_download_cancel(download);
                       }
                     }),
                     self);
  }

  std::filesystem::path data_dir_;
  // For a download whose view is not known (there is none so far).
  std::shared_ptr<TabLog> viewless_log_ = TabLog::create("");
  WebKitWebContext* persistent_ = nullptr;
  WebKitWebContext* ephemeral_ = nullptr;
  WebKitUserContentFilterStore* filter_store_ = nullptr;
  std::map<std::string, std::shared_ptr<CompiledFilter>> filters_;  // by relay_filter_id
};

namespace {

// Where a tab's view keeps which relay ports its request filter covers.
constexpr const char* kTabFilterKey = "velmor-tab-filter";

struct TabFilter {
  std::string id;  // relay_filter_id of the ports
  std::size_t port_count = 0;
};

void record_tab_filter(WebKitWebView* view, const std::vector<std::uint16_t>& ports) {
  g_object_set_data_full(G_OBJECT(view), kTabFilterKey, new TabFilter{relay_filter_id(ports), ports.size()},
                         +[](gpointer held) { delete static_cast<TabFilter*>(held); });
}

// Puts the filter for `ports` in the view in place of an older one. The new
// filter goes in before the old one leaves, so no request of the page finds
// the view without one. A filter for fewer ports never replaces one for more:
// the guarded ports only grow, so fewer means older.
void refilter_tab(WebKitWebView* view, const std::vector<std::uint16_t>& ports, WebKitUserContentFilter* filter) {
  const auto* held = static_cast<const TabFilter*>(g_object_get_data(G_OBJECT(view), kTabFilterKey));
  if (held && held->port_count >= ports.size()) return;
  const std::string old_id = held ? held->id : std::string();
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  if (filter) webkit_user_content_manager_add_filter(content, filter);
  if (!old_id.empty()) webkit_user_content_manager_remove_filter_by_id(content, old_id.c_str());
  record_tab_filter(view, ports);
}

}  // namespace

Browser::Browser(shell::Application& app, std::shared_ptr<sidecar::RelayShared> relay)
    : app_(app), relay_(std::move(relay)) {
  {
    // The configuration is fixed once the relay state exists: read unlocked.
    const sidecar::SidecarConfig& config = relay_->manager.config();
    guarded_ = std::make_shared<GuardedPorts>(std::initializer_list<std::uint16_t>{config.port, config.https_port});
    (void)guarded_->add(sidecar::relay_ports(*relay_));
  }
  // Navigation reports leave from one worker, so the relay sees a page's
  // "loading" before its "complete".
  // An answer's `sent` runs once the relay's writer has taken it.
  auto [sender, receiver] = make_channel<OutgoingCommand>(256);
  outbox_ = std::move(sender);
  auto started = spawn_task(
      [relay = relay_, receiver = std::move(receiver)]() mutable {
        while (auto out = receiver.recv()) {
          sidecar::send_to_sidecar(*relay, std::move(out->command));
          if (out->sent) out->sent();
        }
      },
      "browser-reports");
  if (!started) log::error(log::kApp, "Failed to start the browser report sender: " + started.error().text());
}

Browser::~Browser() {
  // The contexts belong to the main thread; at exit the windows are gone.
  if (contexts_) {
    auto* contexts = contexts_.release();
    shell::post([contexts] { delete contexts; });
  }
}

TabContexts& Browser::contexts() {
  if (!contexts_) contexts_ = std::make_unique<TabContexts>(tab_data_directory(app_.app_local_data_dir()));
  return *contexts_;
}

WebKitWebContext* Browser::tab_context(bool incognito) { return contexts().get(incognito); }

std::shared_future<Status> Browser::prepare_request_filter(const std::vector<std::uint16_t>& relay_ports) {
  return contexts().prepare_filter(relay_ports);
}

Result<WebKitUserContentFilter*> Browser::request_filter(const std::vector<std::uint16_t>& relay_ports) {
  return contexts().filter(relay_ports);
}

void Browser::refilter_open_tabs() {
  const std::vector<std::uint16_t> ports = guarded_->list();
  (void)contexts().prepare_filter(ports);
  contexts().when_settled(ports, [weak = weak_from_this(), ports] {
    auto self = weak.lock();
    if (!self) return;
    auto filter = self->contexts().filter(ports);
    if (!filter) {
      log::error(log::kApp, fmt::format("Could not update the request filter of the open built-in browser tabs: {}",
                                        filter.error().text()));
      return;
    }
    std::vector<std::string> ids;
    {
      std::lock_guard lock(self->tabs_.mutex);
      ids = self->tabs_.manager.order();
    }
    for (const auto& id : ids) {
      if (auto* window = self->app_.webview_window(tab_label(id))) refilter_tab(window->webview(), ports, *filter);
    }
  });
}

shell::WebviewOptions tab_window_options(const std::string& tab_id, const std::string& url, bool visible,
                                         RelayIdentity identity, std::shared_ptr<TabLog> log,
                                         std::shared_ptr<const GuardedPorts> guarded) {
  if (!log) log = TabLog::create(tab_id);
  shell::WebviewOptions options;
  options.label = tab_label(tab_id);
  options.title = fmt::format("{} Browser", config::kShortName);
  options.url = url;
  options.width = 1280;
  options.height = 900;
  options.visible = visible;
  // Focus keeps the shell's default: a tab that is shown takes the keyboard
  // focus, as an activated one does.
  // The evaluation runtime first, then the content script; tabs never get
  // the native command bridge.
  options.init_script = fmt::format("{}\n{}", scripts::k_eval_runtime, scripts::k_content_script);
  options.page_bridge = false;
  auto held = std::make_shared<RelayIdentity>(std::move(identity));
  options.decide_navigation = [held, guarded](const shell::NavigationRequest& request) {
    // A port announced after the tab opened is refused at once, before the
    // tab's filter is replaced with one that covers it. Main thread only.
    if (guarded) held->relay_ports = guarded->list();
    return check_frame_navigation(request.uri, *held) ? shell::NavigationVerdict::allow
                                                      : shell::NavigationVerdict::refuse;
  };
  // A page's script must not reach a refused address before the view
  // notices the load is its top-level one.
  options.refuse_in_any_frame = true;
  options.on_navigation_refused = [log](const shell::NavigationRequest& request) {
    log->warn(fmt::format("Blocked a built-in browser navigation: {}", log::clip_for_log(request.uri)));
  };
  options.on_new_window = [log](const std::string& requested) { deny_new_window(requested, *log); };
  options.on_download_refused = [log](const std::string& requested) { (void)download_allowed(requested, *log); };
  return options;
}

namespace {

void refuse(const std::string& text) {
  log::warn(log::kApp, fmt::format("Refused to open a built-in browser tab: {}", log::clip_for_log(text)));
}

// The tab's page-load handler: "loading" with no title when a page starts,
// then the page's title once it has finished.
std::function<void(shell::PageLoad, const std::string&)> page_load_handler(Browser& browser, std::string tab_id) {
  return [&browser, tab_id](shell::PageLoad event, const std::string& url) {
    if (event == shell::PageLoad::Started) {
      report_tab_navigation(browser, tab_id, url, "", true);
      return;
    }
    shell::WebviewWindow* window = browser.app().webview_window(tab_label(tab_id));
    if (window == nullptr) {
      log::warn(log::kApp, "Could not read the tab's title: the tab's window is gone", {log::field("tab_id", tab_id)});
      report_tab_navigation(browser, tab_id, url, "", false);
      return;
    }
    auto asked = window->eval_with_result("document.title", [&browser, tab_id, url](Result<std::string> reply) {
      report_tab_navigation(browser, tab_id, url, reply ? parse_title_reply(*reply) : std::string(), false);
    });
    if (!asked) {
      log::warn(log::kApp, fmt::format("Could not read the tab's title: {}", asked.error().text()),
                {log::field("tab_id", tab_id)});
      report_tab_navigation(browser, tab_id, url, "", false);
    }
  };
}

}  // namespace

ipc::IpcCommand create_browser_tab(Browser& browser, const std::string& request_id, const std::string& url,
                                   bool active, bool incognito) {
  const std::filesystem::path app_dir = browser.app().app_local_data_dir();
  if (app_dir.empty()) {
    const std::string text = "No app data directory for built-in browser tabs: the application has no data directory";
    refuse(text);
    return outcome_reply(request_id, "", Outcome::failure(text));
  }
  TabWindowSpec spec{tab_data_directory(app_dir), relay_identity(browser), incognito};
  auto checked = check_tab_url(url, spec.identity);
  if (!checked) {
    refuse(checked.error().text());
    return outcome_reply(request_id, "", Outcome::failure(checked.error().text()));
  }

  std::optional<std::string> previous;
  std::string tab_id;
  bool is_active = false;
  {
    std::lock_guard lock(browser.tabs().mutex);
    auto& registry = browser.tabs().manager;
    previous = registry.active();
    auto made = registry.create_tab(url, active);
    if (auto* error = std::get_if<BrowserError>(&made)) {
      refuse(error->text());
      return outcome_reply(request_id, "", Outcome::failure(error->text()));
    }
    tab_id = std::get<BrowserTab>(made).id;
    is_active = registry.active() == tab_id;
  }

  const std::vector<std::uint16_t> relay_ports = spec.identity.relay_ports;
  auto tab_log = TabLog::create(tab_id);
  auto options = tab_window_options(tab_id, checked->serialize(), is_active, std::move(spec.identity), tab_log,
                                    browser.guarded_ports());
  options.on_page_load = page_load_handler(browser, tab_id);
  // No tab is built without the filter that keeps its pages off the relay:
  // a filter that cannot be had fails the tab loudly instead.
  const Status filtered = [&browser, &relay_ports]() -> Status {
    auto compiling = shell::invoke([&browser, relay_ports] { return browser.prepare_request_filter(relay_ports); });
    if (!compiling) return fail("the main thread did not answer in time");
    if (compiling->wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return fail("it was not compiled in time");
    }
    return compiling->get();
  }();
  std::optional<Status> built;
  if (!filtered) {
    built = fail(fmt::format("the tabs' request filter is missing: {}", filtered.error().text()));
  } else {
    built = shell::invoke(
        [&browser, options = std::move(options), incognito, relay_ports, tab_log]() mutable -> Status {
          auto filter = browser.request_filter(relay_ports);
          if (!filter) return fail(fmt::format("the tabs' request filter is missing: {}", filter.error().text()));
          options.content_filter = *filter;
          options.web_context = browser.tab_context(incognito);
          auto window = shell::WebviewWindow::create(browser.app(), std::move(options));
          if (!window) return std::unexpected(window.error());
          g_object_set_data_full(G_OBJECT((*window)->webview()), kTabLogKey, new std::shared_ptr<TabLog>(tab_log),
                                 +[](gpointer held) { delete static_cast<std::shared_ptr<TabLog>*>(held); });
          record_tab_filter((*window)->webview(), relay_ports);
          return {};
        },
        std::chrono::seconds(10));
  }
  if (!built || !*built) {
    // Not built in time means never built: invoke() drops work it stopped
    // waiting for, so no late window outlives its refused tab.
    const std::string error = built ? built->error().text() : "the window was not built in time";
    log::error(log::kApp, fmt::format("Failed to create browser tab webview: {}", error));
    {
      std::lock_guard lock(browser.tabs().mutex);
      (void)browser.tabs().manager.close_tab(tab_id);
    }
    return outcome_reply(request_id, tab_id, Outcome::failure(fmt::format("Failed to create webview: {}", error)));
  }

  if (is_active && previous && *previous != tab_id) {
    shell::post([&browser, label = tab_label(*previous)] {
      if (auto* window = browser.app().webview_window(label)) window->hide();
    });
  }
  log::info(log::kApp, "Browser tab created", {log::field("tab_id", tab_id), log::field("url", log::clip_for_log(url))});
  std::lock_guard lock(browser.tabs().mutex);
  return tab_created_reply(request_id, browser.tabs().manager, tab_id, url);
}

std::vector<std::string> close_orphan_tabs(Browser& browser) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(browser.tabs().mutex);
    ids = browser.tabs().manager.close_all_tabs();
  }
  for (const auto& id : ids) {
    shell::post([&browser, label = tab_label(id)] {
      if (auto* window = browser.app().webview_window(label)) window->close();
    });
  }
  return ids;
}

}  // namespace velmor::browser
