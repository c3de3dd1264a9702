#include <functional>
#include <utility>

#include <fmt/format.h>

#include "browser/browser.hpp"
#include "browser/tab_contexts.hpp"
#include "generated/app_config.hpp"
#include "generated/browser_scripts.hpp"
#include "log/log.hpp"
#include "shell/application.hpp"
#include "shell/dispatch.hpp"

namespace velmor::browser {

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
  // Read before the identity: the filter the tab gets covers these ports or
  // newer ones, and the navigation policy reads them afresh each time.
  const GuardedPorts::Snapshot guarded = browser.guarded_ports()->snapshot();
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

  auto tab_log = TabLog::create(tab_id);
  auto options = tab_window_options(tab_id, checked->serialize(), is_active, std::move(spec.identity), tab_log,
                                    browser.guarded_ports());
  options.on_page_load = page_load_handler(browser, tab_id);
  // No tab is built without the filter that keeps its pages off the relay:
  // a filter that cannot be had fails the tab loudly instead.
  const Status filtered = [&browser, &guarded]() -> Status {
    auto compiling = shell::invoke([&browser, guarded] { return browser.tab_contexts().filters().want(guarded); });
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
        [&browser, options = std::move(options), incognito, tab_log]() mutable -> Status {
          // The newest filter: it covers the ports read above or newer ones.
          auto filter = browser.tab_contexts().filters().current();
          if (!filter) return fail(fmt::format("the tabs' request filter is missing: {}", filter.error().text()));
          options.content_filter = filter->filter;
          browser.tab_contexts().use_context(options, incognito);
          auto window = shell::WebviewWindow::create(browser.app(), std::move(options));
          if (!window) return std::unexpected(window.error());
          adopt_tab_view(**window, tab_log, *filter);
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