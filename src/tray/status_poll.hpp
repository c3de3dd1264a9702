// The tray's status poll: every few seconds it asks the relay's local HTTP API
// for the connected browsers, the storage figures and the local session, folds
// them into ServerState, and rebuilds the menu when something it shows (or the
// desktop's colour scheme) changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/relay_runtime.hpp"
#include "sidecar/server_state.hpp"

namespace velmor::shell {
class Application;
}

namespace velmor::tray {

inline constexpr std::chrono::milliseconds kPollPeriod{3000};
inline constexpr std::chrono::milliseconds kPollRequestTimeout{3000};

// The replies, read strictly: a key given twice, a missing required field, a
// wrong JSON type, a negative, fractional or too large integer makes the
// whole reply unreadable (nothing). JSON null counts as absent where a field
// is optional.
struct BrowserListResponse {
  std::vector<ConnectedBrowser> browsers;
  std::optional<std::string> active_browser_id;
  std::uint32_t count = 0;
};
std::optional<BrowserListResponse> read_browser_list(std::string_view body);

// The four figures the menu shows; an absent record gives 0.
struct StorageFigures {
  std::uint64_t bytes = 0;
  std::uint32_t threads = 0;
  std::uint32_t attachments = 0;
  std::uint32_t skills = 0;
  bool operator==(const StorageFigures&) const = default;
};
std::optional<StorageFigures> read_storage_stats(std::string_view body);

struct LocalSessionResponse {
  bool authenticated = false;
  std::optional<std::string> tier;
};
std::optional<LocalSessionResponse> read_local_session(std::string_view body);

// GETs a URL; the body whatever the status, or nothing when the request failed.
using PollGet = std::function<std::optional<std::string>(const std::string& url)>;

// One tick after the colour-scheme check: reads the port and running flag,
// sends the three requests in order when the relay runs, folds what reads
// well. True when the menu must be rebuilt (`scheme_flipped` counts too).
bool poll_tick(sidecar::RelayShared& shared, const PollGet& get, bool scheme_flipped);

// The task body: runs for the life of the process. `rebuild` rebuilds the menu.
void poll_http_status(const std::shared_ptr<sidecar::RelayShared>& shared, const std::function<void()>& rebuild);

}  // namespace velmor::tray
