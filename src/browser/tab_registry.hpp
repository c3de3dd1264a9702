// The host's record of the built-in browser tabs (ids, order, the active tab,
// the limit of ten) and the reply commands built from it. Plain data without a
// lock of its own: the one instance sits behind BrowserTabs::mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sidecar/messages.hpp"

namespace velmor::browser {

inline constexpr std::size_t kMaxTabs = 10;

struct BrowserTab {
  std::string id;
  std::string url;
  std::string title;
  bool loading = true;
  bool operator==(const BrowserTab&) const = default;
};

struct BrowserError {
  enum class Kind { TabLimitReached, TabNotFound } kind;
  std::string id;  // TabNotFound: the id that was asked for
  std::string text() const;
  bool operator==(const BrowserError&) const = default;
};

struct TabSummary {
  std::string id;
  std::string url;
  std::string title;
  bool active = false;
  std::string status;  // "loading" or "complete"
  std::uint64_t index = 0;
};

class BrowserTabManager {
 public:
  std::variant<BrowserTab, BrowserError> create_tab(const std::string& url, bool make_active);
  std::optional<BrowserError> activate_tab(const std::string& id);
  // The tab that became active because of this close, if any.
  std::variant<std::optional<std::string>, BrowserError> close_tab(const std::string& id);
  std::vector<std::string> close_all_tabs();
  std::optional<BrowserError> update_tab_navigation(const std::string& id, const std::string& url,
                                                    const std::string& title, bool loading);

  const std::optional<std::string>& active() const { return active_; }
  const std::vector<std::string>& order() const { return order_; }
  const BrowserTab* find(const std::string& id) const;
  std::vector<TabSummary> summaries() const;

 private:
  std::map<std::string, BrowserTab> tabs_;
  std::vector<std::string> order_;
  std::optional<std::string> active_;
  std::atomic<std::uint32_t> next_id_{1};
};

// The registry as the program shares it: every caller holds the mutex for one
// operation or a short sequence, never across a wait or a window call.
struct BrowserTabs {
  std::mutex mutex;
  BrowserTabManager manager;
};

// A success with an optional text, or an error text.
struct Outcome {
  static Outcome success(std::optional<std::string> text = std::nullopt) { return Outcome{std::move(text), {}}; }
  static Outcome failure(std::string error) { return Outcome{{}, std::move(error)}; }
  std::optional<std::string> result;
  std::optional<std::string> error;
};

// The `result` of every successful tab command.
inline constexpr const char* kSuccessResult = R"({"success":true})";

std::string summaries_json(const std::vector<TabSummary>& summaries);

ipc::IpcCommand outcome_reply(const std::string& request_id, const std::string& tab_id, Outcome outcome);
ipc::IpcCommand tab_list_reply(const std::string& request_id, const BrowserTabManager& registry);
ipc::IpcCommand tab_created_reply(const std::string& request_id, const BrowserTabManager& registry,
                                  const std::string& tab_id, const std::string& url);
ipc::IpcCommand screenshot_unimplemented_reply(const std::string& request_id, const std::string& tab_id);
// The answer to a tab request with a field past its bound (`oversized`):
// the field's refusal, with the request's id and its tab id (empty when
// that was the field). None for an event that is no tab request.
std::optional<ipc::IpcCommand> oversized_field_reply(const ipc::IpcEvent& event);

}  // namespace velmor::browser
