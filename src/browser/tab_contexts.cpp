#include "browser/tab_contexts.hpp"

#include <webkit2/webkit2.h>

#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "browser/browser.hpp"
#include "browser/request_filter.hpp"
#include "log/log.hpp"
#include "shell/application.hpp"
#include "shell/gerror_text.hpp"

namespace velmor::browser {
namespace {

// Where a tab's view keeps its TabLog, for the context's download handler.
constexpr const char* kTabLogKey = "velmor-tab-log";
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

// Puts the filter for `ports` in the tab in place of an older one. The new
// filter goes in before the old one leaves, so no request of the page finds
// the view without one. A filter for fewer ports never replaces one for more:
// the guarded ports only grow, so fewer means older.
void refilter_tab(shell::WebviewWindow& window, const std::vector<std::uint16_t>& ports,
                  const shell::ContentFilter& filter) {
  const auto* held = static_cast<const TabFilter*>(g_object_get_data(G_OBJECT(window.webview()), kTabFilterKey));
  if (held && held->port_count >= ports.size()) return;
  const std::string old_id = held ? held->id : std::string();
  window.add_content_filter(filter);
  window.remove_content_filter(old_id);
  record_tab_filter(window.webview(), ports);
}

}  // namespace

struct TabContexts::State {
  explicit State(std::filesystem::path dir) : data_dir(std::move(dir)) {}
  ~State() {
    // A context outlives this while a view holds it: its handler must not
    // reach back here.
    for (WebKitWebContext* context : {persistent, ephemeral}) {
      if (context == nullptr) continue;
      g_signal_handlers_disconnect_by_data(context, this);
      g_object_unref(context);
    }
    if (filter_store) g_object_unref(filter_store);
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

  struct CompiledFilter {
    shell::ContentFilter filter;  // empty: no port needs a rule
    std::promise<Status> promise;
    std::shared_future<Status> done;
    std::vector<std::function<void()>> then;  // run once settled
    void settle(Status status) {
      promise.set_value(std::move(status));
      for (auto& next : std::exchange(then, {})) next();
    }
  };

  std::filesystem::path data_dir;
  // For a download whose view is not known (there is none so far).
  std::shared_ptr<TabLog> viewless_log = TabLog::create("");
  WebKitWebContext* persistent = nullptr;
  WebKitWebContext* ephemeral = nullptr;
  WebKitUserContentFilterStore* filter_store = nullptr;
  std::map<std::string, std::shared_ptr<CompiledFilter>> filters;  // by relay_filter_id
};

TabContexts::TabContexts(std::filesystem::path data_dir) : state_(std::make_unique<State>(std::move(data_dir))) {}

TabContexts::~TabContexts() = default;

void TabContexts::use_context(shell::WebviewOptions& options, bool incognito) {
  options.web_context = state_->get(incognito);
}

std::shared_future<Status> TabContexts::prepare_filter(const std::vector<std::uint16_t>& ports) {
  const std::string id = relay_filter_id(ports);
  if (auto it = state_->filters.find(id); it != state_->filters.end()) {
    const auto& done = it->second->done;
    // A compilation that failed is tried again rather than kept failing.
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready || done.get()) return done;
  }
  auto entry = std::make_shared<State::CompiledFilter>();
  entry->done = entry->promise.get_future().share();
  state_->filters[id] = entry;
  const std::string rules = relay_port_rules(ports);
  if (rules == "[]") {
    entry->settle({});
    return entry->done;
  }
  if (state_->filter_store == nullptr) {
    state_->filter_store = webkit_user_content_filter_store_new((state_->data_dir / "request-filters").c_str());
  }
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(
      state_->filter_store, id.c_str(), source, nullptr,
      +[](GObject* store, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<State::CompiledFilter>> held(
            static_cast<std::shared_ptr<State::CompiledFilter>*>(data));
        GError* error = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
        State::CompiledFilter& compiled = **held;
        if (filter == nullptr) {
          compiled.settle(fail(shell::take_error_text(error)));
          return;
        }
        compiled.filter = shell::ContentFilter::adopt(filter);
        compiled.settle({});
      },
      new std::shared_ptr<State::CompiledFilter>(entry));
  g_bytes_unref(source);
  return entry->done;
}

void TabContexts::when_settled(const std::vector<std::uint16_t>& ports, std::function<void()> then) {
  auto it = state_->filters.find(relay_filter_id(ports));
  if (it == state_->filters.end()) return;
  if (it->second->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    then();
    return;
  }
  it->second->then.push_back(std::move(then));
}

Result<shell::ContentFilter> TabContexts::filter(const std::vector<std::uint16_t>& ports) const {
  auto it = state_->filters.find(relay_filter_id(ports));
  if (it == state_->filters.end() || it->second->done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return fail("it was not compiled");
  }
  if (auto done = it->second->done.get(); !done) return std::unexpected(done.error());
  return it->second->filter;
}

void adopt_tab_view(shell::WebviewWindow& window, std::shared_ptr<TabLog> log,
                    const std::vector<std::uint16_t>& filter_ports) {
  g_object_set_data_full(G_OBJECT(window.webview()), kTabLogKey, new std::shared_ptr<TabLog>(std::move(log)),
                         +[](gpointer held) { delete static_cast<std::shared_ptr<TabLog>*>(held); });
  record_tab_filter(window.webview(), filter_ports);
}

TabContexts& Browser::tab_contexts() {
  if (!contexts_) contexts_ = std::make_unique<TabContexts>(tab_data_directory(app_.app_local_data_dir()));
  return *contexts_;
}

void Browser::refilter_open_tabs() {
  const std::vector<std::uint16_t> ports = guarded_->list();
  (void)tab_contexts().prepare_filter(ports);
  tab_contexts().when_settled(ports, [weak = weak_from_this(), ports] {
    auto self = weak.lock();
    if (!self) return;
    auto filter = self->tab_contexts().filter(ports);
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
      if (auto* window = self->app_.webview_window(tab_label(id))) refilter_tab(*window, ports, *filter);
    }
  });
}

}  // namespace velmor::browser
