#include "browser/tab_contexts.hpp"

#include <webkit2/webkit2.h>

#include <string>
#include <utility>

#include <fmt/format.h>

#include "browser/browser.hpp"
#include "browser/request_filter.hpp"
#include "log/log.hpp"
#include "shell/application.hpp"

namespace velmor::browser {
namespace {

// Where a tab's view keeps its TabLog, for the context's download handler.
constexpr const char* kTabLogKey = "velmor-tab-log";
// Where a tab's view keeps which relay ports its request filter covers.
constexpr const char* kTabFilterKey = "velmor-tab-filter";

// What a tab's view records of the filter it holds.
struct HeldFilter {
  std::string id;
  std::uint64_t version = 0;
};

void record_tab_filter(WebKitWebView* view, const TabFilter& filter) {
  g_object_set_data_full(G_OBJECT(view), kTabFilterKey, new HeldFilter{filter.id, filter.version},
                         +[](gpointer held) { delete static_cast<HeldFilter*>(held); });
}

// Puts `filter` in the tab in place of an older one. The new filter goes in
// before the old one leaves, so no request of the page finds the view without
// one. A filter of older ports never replaces one of newer ports.
void refilter_tab(shell::WebviewWindow& window, const TabFilter& filter) {
  const auto* held = static_cast<const HeldFilter*>(g_object_get_data(G_OBJECT(window.webview()), kTabFilterKey));
  if (held && held->version >= filter.version) return;
  const std::string old_id = held ? held->id : std::string();
  window.add_content_filter(filter.filter);
  if (old_id != filter.id) window.remove_content_filter(old_id);
  record_tab_filter(window.webview(), filter);
}

}  // namespace

struct TabContexts::State {
  State(std::filesystem::path dir, TabFilters::Settled settled)
      : data_dir(std::move(dir)), filters(data_dir / "request-filters", std::move(settled)) {}
  ~State() {
    // A context outlives this while a view holds it: its handler must not
    // reach back here.
    for (WebKitWebContext* context : {persistent, ephemeral}) {
      if (context == nullptr) continue;
      g_signal_handlers_disconnect_by_data(context, this);
      g_object_unref(context);
    }
  }

  WebKitWebContext* get(bool incognito) {
    WebKitWebContext*& slot = incognito ? ephemeral : persistent;
    if (slot == nullptr) {
      slot = incognito ? webkit_web_context_new_ephemeral() : make_persistent();
      refuse_downloads(slot, this);
    }
    return slot;
  }

  WebKitWebContext* make_persistent() {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) log::warn(log::kApp, fmt::format("Could not create {}: {}", data_dir.string(), ec.message()));
    const std::string data = (data_dir / "data").string();
    const std::string cache = (data_dir / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    // Cookies outlive the program like the rest of the tabs' web data.
    const std::string cookies = (data_dir / "data" / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_object_unref(manager);
    return context;
  }

  // Nothing a tab asks to download is ever written: the download is
  // cancelled before it has a destination. The refusal is logged through the
  // log of the tab whose view asked.
  static void refuse_downloads(WebKitWebContext* context, State* self) {
    g_signal_connect(context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
                       WebKitURIRequest* request = webkit_download_get_request(download);
                       const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
                       WebKitWebView* view = webkit_download_get_web_view(download);
                       auto* held = view ? static_cast<std::shared_ptr<TabLog>*>(
                                               g_object_get_data(G_OBJECT(view), kTabLogKey))
                                         : nullptr;
                       TabLog& log = held ? **held : *static_cast<State*>(data)->viewless_log;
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

  std::filesystem::path data_dir;
  // For a download whose view is not known (there is none so far).
  std::shared_ptr<TabLog> viewless_log = TabLog::create("");
  WebKitWebContext* persistent = nullptr;
  WebKitWebContext* ephemeral = nullptr;
  TabFilters filters;
};

TabContexts::TabContexts(std::filesystem::path data_dir, TabFilters::Settled settled)
    : state_(std::make_unique<State>(std::move(data_dir), std::move(settled))) {}

TabContexts::~TabContexts() = default;

void TabContexts::use_context(shell::WebviewOptions& options, bool incognito) {
  options.web_context = state_->get(incognito);
}

TabFilters& TabContexts::filters() { return state_->filters; }

void adopt_tab_view(shell::WebviewWindow& window, std::shared_ptr<TabLog> log, const TabFilter& filter) {
  g_object_set_data_full(G_OBJECT(window.webview()), kTabLogKey, new std::shared_ptr<TabLog>(std::move(log)),
                         +[](gpointer held) { delete static_cast<std::shared_ptr<TabLog>*>(held); });
  record_tab_filter(window.webview(), filter);
}

TabContexts& Browser::tab_contexts() {
  if (!contexts_) {
    contexts_ = std::make_unique<TabContexts>(
        tab_data_directory(app_.app_local_data_dir()), [weak = weak_from_this()](const Result<TabFilter>& made) {
          if (auto self = weak.lock()) self->refilter_open_tabs(made);
        });
  }
  return *contexts_;
}

void Browser::want_current_filter() {
  // No tab was ever made: the first one asks for its own.
  if (contexts_) (void)contexts_->filters().want(guarded_->snapshot());
}

void Browser::refilter_open_tabs(const Result<TabFilter>& made) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(tabs_.mutex);
    ids = tabs_.manager.order();
  }
  if (!made) {
    if (!ids.empty()) {
      log::error(log::kApp, fmt::format("Could not update the request filter of the open built-in browser tabs: {}",
                                        made.error().text()));
    }
    return;
  }
  for (const auto& id : ids) {
    if (auto* window = app_.webview_window(tab_label(id))) refilter_tab(*window, *made);
  }
}

}  // namespace velmor::browser
