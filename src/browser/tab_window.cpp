#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "browser/browser.hpp"
#include "base/task.hpp"
#include "generated/app_config.hpp"
#include "generated/browser_scripts.hpp"
#include "log/log.hpp"
#include "shell/application.hpp"
#include "shell/dispatch.hpp"

namespace velmor::browser {

// The tabs' two web contexts, made when the first tab needs one. Main thread.
class TabContexts {
 public:
  explicit TabContexts(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  ~TabContexts() {
    if (persistent_) g_object_unref(persistent_);
    if (ephemeral_) g_object_unref(ephemeral_);
  }

  WebKitWebContext* get(bool incognito) {
    WebKitWebContext*& slot = incognito ? ephemeral_ : persistent_;
    if (slot == nullptr) {
      slot = incognito ? webkit_web_context_new_ephemeral() : make_persistent();
      refuse_downloads(slot);
    }
    return slot;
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
  static void refuse_downloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                       WebKitURIRequest* request = webkit_download_get_request(download);
                       const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
                       if (!download_allowed(uri ? uri : "")) {
                         g_signal_connect(download, "decide-destination",
                                          G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer) -> gboolean {
                                            webkit_download_cancel(d);
                                            return TRUE;
                                          }),
                                          nullptr);
                         webkit_download_cancel(download);
                       }
                     }),
                     nullptr);
  }

  std::filesystem::path data_dir_;
  WebKitWebContext* persistent_ = nullptr;
  WebKitWebContext* ephemeral_ = nullptr;
};

Browser::Browser(shell::Application& app, std::shared_ptr<sidecar::RelayShared> relay)
    : app_(app), relay_(std::move(relay)) {
  // Navigation reports leave from one worker, so the relay sees a page's
  // "loading" before its "complete".
  auto [sender, receiver] = make_channel<ipc::IpcCommand>(256);
  outbox_ = std::move(sender);
  auto started = spawn_task(
      [relay = relay_, receiver = std::move(receiver)]() mutable {
        while (auto command = receiver.recv()) sidecar::send_to_sidecar(*relay, std::move(*command));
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

WebKitWebContext* Browser::tab_context(bool incognito) {
  if (!contexts_) contexts_ = std::make_unique<TabContexts>(tab_data_directory(app_.app_local_data_dir()));
  return contexts_->get(incognito);
}

shell::WebviewOptions tab_window_options(const std::string& tab_id, const std::string& url, bool visible,
                                         RelayIdentity identity) {
  shell::WebviewOptions options;
  options.label = tab_label(tab_id);
  options.title = fmt::format("{} Browser", config::kShortName);
  options.url = url;
  options.width = 1280;
  options.height = 900;
  options.visible = visible;
  options.focused = visible;
  // The evaluation runtime first, then the content script; tabs never get
  // the native command bridge.
  options.init_script = fmt::format("{}\n{}", scripts::k_eval_runtime, scripts::k_content_script);
  options.page_bridge = false;
  auto held = std::make_shared<const RelayIdentity>(std::move(identity));
  options.decide_navigation = [held](const shell::NavigationRequest& request) {
    return check_frame_navigation(request.uri, *held) ? shell::NavigationVerdict::allow
                                                      : shell::NavigationVerdict::refuse;
  };
  // A page's script must not reach a refused address before the view
  // notices the load is its top-level one.
  options.refuse_in_any_frame = true;
  options.on_navigation_refused = [](const shell::NavigationRequest& request) {
    log::warn(log::kApp, fmt::format("Blocked a built-in browser navigation: {}", request.uri));
  };
  options.on_new_window = [](const std::string& requested) { deny_new_window(requested); };
  options.on_download_refused = [](const std::string& requested) { (void)download_allowed(requested); };
  return options;
}

namespace {

void refuse(const std::string& text) { log::warn(log::kApp, fmt::format("Refused to open a built-in browser tab: {}", text)); }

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
    window->eval_with_result("document.title", [&browser, tab_id, url](Result<std::string> reply) {
      report_tab_navigation(browser, tab_id, url, reply ? parse_title_reply(*reply) : std::string(), false);
    });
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
  TabWindowSpec spec{tab_data_directory(app_dir), relay_identity(browser.relay()), incognito};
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

  auto options = tab_window_options(tab_id, checked->serialize(), is_active, std::move(spec.identity));
  options.on_page_load = page_load_handler(browser, tab_id);
  auto built = shell::invoke(
      [&browser, options = std::move(options), incognito]() mutable -> Status {
        options.web_context = browser.tab_context(incognito);
        auto window = shell::WebviewWindow::create(browser.app(), std::move(options));
        if (!window) return std::unexpected(window.error());
        return {};
      },
      std::chrono::seconds(10));
  if (!built || !*built) {
    const std::string error = built ? built->error().text() : "the window was not built in time";
    if (!built) {
      // Late after all: the window must not outlive its refused tab.
      shell::post([&browser, label = tab_label(tab_id)] {
        if (auto* window = browser.app().webview_window(label)) window->close();
      });
    }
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
  log::info(log::kApp, "Browser tab created", {log::field("tab_id", tab_id), log::field("url", url)});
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
