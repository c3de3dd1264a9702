/*
 * Keeps the bookkeeping of the browser tabs (a map by id, their opening order and the active id)
 * and builds the IPC replies about them. Creating, closing and activating tabs keep the three
 * consistent: order_ lists the ids in tabs_, and active_ names one of them or none. Summaries walk
 * order_ to give each tab its position. The reply helpers turn summaries or an Outcome into IPC
 * commands, with one reply for requests whose fields were oversized.
 */
#include "browser/tab_registry.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmor::browser {

std::string BrowserError::text() const {
  if (kind == Kind::TabLimitReached) return fmt::format("Maximum tab limit ({}) reached", kMaxTabs);
  return fmt::format("Tab not found: {}", id);
}

std::variant<BrowserTab, BrowserError> BrowserTabManager::create_tab(const std::string& url, bool make_active) {
  if (tabs_.size() >= kMaxTabs) return BrowserError{BrowserError::Kind::TabLimitReached, {}};
  // Ids come from a counter that close_all_tabs does not reset, so ids keep counting up across
  // closes.
  const std::uint32_t number = next_id_.fetch_add(1);
  // New tabs start with no title and are marked as loading.
  BrowserTab tab{std::to_string(number), url, "", true};
  tabs_[tab.id] = tab;
  order_.push_back(tab.id);
  // The first tab becomes active even when make_active is false.
  if (make_active || !active_) active_ = tab.id;
  return tab;
}

std::optional<BrowserError> BrowserTabManager::activate_tab(const std::string& id) {
  if (!tabs_.contains(id)) return BrowserError{BrowserError::Kind::TabNotFound, id};
  active_ = id;
  return std::nullopt;
}

// The empty optional means either that the closed tab was not active or that no tab is left;
// otherwise it names the new active tab.
std::variant<std::optional<std::string>, BrowserError> BrowserTabManager::close_tab(const std::string& id) {
  if (tabs_.erase(id) == 0) return BrowserError{BrowserError::Kind::TabNotFound, id};
  std::erase(order_, id);
  if (active_ != id) return std::optional<std::string>{};
  // The most recently opened remaining tab becomes active.
  active_ = order_.empty() ? std::nullopt : std::optional(order_.back());
  return active_;
}

std::vector<std::string> BrowserTabManager::close_all_tabs() {
  // Cleared after the move so order_ is empty whatever state the move left it in.
  std::vector<std::string> ids = std::move(order_);
  order_.clear();
  tabs_.clear();
  active_.reset();
  return ids;
}

std::optional<BrowserError> BrowserTabManager::update_tab_navigation(const std::string& id, const std::string& url,
                                                                     const std::string& title, bool loading) {
  auto it = tabs_.find(id);
  if (it == tabs_.end()) return BrowserError{BrowserError::Kind::TabNotFound, id};
  it->second.url = url;
  it->second.title = title;
  it->second.loading = loading;
  return std::nullopt;
}

const BrowserTab* BrowserTabManager::find(const std::string& id) const {
  auto it = tabs_.find(id);
  return it == tabs_.end() ? nullptr : &it->second;
}

std::vector<TabSummary> BrowserTabManager::summaries() const {
  std::vector<TabSummary> out;
  for (const auto& id : order_) {
    const BrowserTab* tab = find(id);
    if (tab == nullptr) continue;
    // index is the tab's position among the listed tabs, 0 for the first in opening order.
    out.push_back(TabSummary{tab->id, tab->url, tab->title, active_ == tab->id, tab->loading ? "loading" : "complete",
                             out.size()});
  }
  return out;
}

std::string summaries_json(const std::vector<TabSummary>& summaries) {
  // ordered_json keeps the keys in the order written here.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : summaries) {
    list.push_back(nlohmann::ordered_json{{"id", s.id},         {"url", s.url},       {"title", s.title},
                                          {"active", s.active}, {"status", s.status}, {"index", s.index}});
  }
  // Page titles are outside text: invalid UTF-8 is replaced, never a throw.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ipc::IpcCommand outcome_reply(const std::string& request_id, const std::string& tab_id, Outcome outcome) {
  // An error takes precedence: the result is dropped whenever an error is set.
  if (outcome.error) return ipc::IpcCommand::BrowserEvalResult{request_id, tab_id, std::nullopt, outcome.error};
  return ipc::IpcCommand::BrowserEvalResult{request_id, tab_id, std::move(outcome.result), std::nullopt};
}

ipc::IpcCommand tab_list_reply(const std::string& request_id, const BrowserTabManager& registry) {
  // A list reply names no tab.
  return outcome_reply(request_id, "", Outcome::success(summaries_json(registry.summaries())));
}

ipc::IpcCommand tab_created_reply(const std::string& request_id, const BrowserTabManager& registry,
                                  const std::string& tab_id, const std::string& url) {
  // If the tab is not among the summaries, the reply keeps active false and index 0.
  ipc::IpcCommand::BrowserTabCreated created{request_id, tab_id, url, "", false, 0};
  for (const auto& summary : registry.summaries()) {
    if (summary.id != tab_id) continue;
    created.active = summary.active;
    created.index = summary.index;
  }
  return created;
}

std::optional<ipc::IpcCommand> oversized_field_reply(const ipc::IpcEvent& event) {
  if (!event.oversized) return std::nullopt;
  return std::visit(
      [&](const auto& request) -> std::optional<ipc::IpcCommand> {
        // Only requests that carry a request_id can be answered; other events get no reply.
        if constexpr (requires { request.request_id; }) {
          // A member past its bound was left empty: nothing long goes back.
          std::string tab_id;
          // The tab id is echoed only for requests that have one.
          if constexpr (requires { request.tab_id; }) tab_id = request.tab_id;
          return outcome_reply(request.request_id, tab_id, Outcome::failure(ipc::oversized_text(*event.oversized)));
        } else {
          return std::nullopt;
        }
      },
      event.value);
}

ipc::IpcCommand screenshot_unimplemented_reply(const std::string& request_id, const std::string& tab_id) {
  return ipc::IpcCommand::BrowserScreenshotResult{request_id, tab_id, std::nullopt, std::nullopt, std::nullopt,
                                                  "Screenshot capture not yet implemented"};
}

}  // namespace velmor::browser
