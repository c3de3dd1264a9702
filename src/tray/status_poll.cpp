/*
 * Polls the local relay on a worker thread. poll_http_status loops forever: it sleeps, checks
 * whether the taskbar's colour scheme flipped, and calls poll_tick. poll_tick reads the port and
 * running flag under state_mutex, then fetches three endpoints without holding the lock. Each
 * reply is parsed strictly, and only fields that differ are written back under the lock. The
 * tick's result says whether the menu must be rebuilt. The parsers reject a whole reply when any
 * field is malformed, so a bad reply never leaves the state half-updated.
 */
#include "tray/status_poll.hpp"

#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tray/color_scheme.hpp"
#include "tray/loopback_http.hpp"

namespace velmor::tray {
namespace {

using json = nlohmann::json;

// The poll's replies are a few hundred bytes; anything far larger is no reply
// of the relay's.
constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxDepth = 64;

// Parses one JSON text, refusing a key repeated in any object and nesting
// deeper than the replies can have.
std::optional<json> parse_reply(std::string_view text) {
  // A stack of key sets, one per open object. Arrays push nothing, so each key is checked against
  // its innermost enclosing object.
  std::vector<std::set<std::string>> open_objects;
  bool refused = false;
  auto check = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // A container opened at parser depth 64 or deeper refuses the text.
        if (static_cast<std::size_t>(depth) >= kMaxDepth) refused = true;
        if (event == json::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case json::parse_event_t::key:
        // A repeated key fails the insert. Example: {"a":1,"a":2} is refused.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) refused = true;
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      default:
        break;
    }
    // Returning false only makes the parser drop that element. The `refused` flag is what makes
    // the whole text rejected, not just trimmed.
    return !refused;
  };
  try {
    // With exceptions off, a syntax error yields a discarded value instead of a throw. The catch
    // still covers anything thrown while parsing.
    json value = json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
    if (refused || value.is_discarded()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <class T>
std::optional<T> read_unsigned(const json& value) {
  // Only non-negative integers pass, so -1 and 3.5 are both rejected.
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto n = value.get<std::uint64_t>();
  // Values above the target type are refused, not truncated. For std::uint32_t, 4294967296 gives
  // nothing.
  if (n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An optional field: absent or null is nothing; anything else must read.
template <class F>
bool read_optional(const json& object, const char* key, F&& read) {
  const json* value = member(object, key);
  // Null is treated as absent and leaves the output untouched.
  if (value == nullptr || value->is_null()) return true;
  return read(*value);
}

bool read_optional_string(const json& object, const char* key, std::optional<std::string>& out) {
  return read_optional(object, key, [&](const json& v) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  });
}

std::optional<ConnectedBrowser> read_browser(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const json* id = member(value, "id");
  const json* type = member(value, "type");
  const json* name = member(value, "name");
  const json* active = member(value, "isActive");
  const json* tabs = member(value, "tabCount");
  // All five fields are required, and each must have its expected type.
  if (!id || !type || !name || !active || !tabs) return std::nullopt;
  if (!id->is_string() || !type->is_string() || !name->is_string() || !active->is_boolean()) return std::nullopt;
  auto tab_count = read_unsigned<std::uint32_t>(*tabs);
  if (!tab_count) return std::nullopt;
  return ConnectedBrowser{id->get<std::string>(), type->get<std::string>(), name->get<std::string>(),
                          active->get<bool>(), *tab_count};
}

}  // namespace

std::optional<BrowserListResponse> read_browser_list(std::string_view body) {
  auto value = parse_reply(body);
  if (!value || !value->is_object()) return std::nullopt;
  BrowserListResponse reply;
  const json* browsers = member(*value, "browsers");
  const json* count = member(*value, "count");
  if (!browsers || !browsers->is_array() || !count) return std::nullopt;
  for (const auto& element : *browsers) {
    auto browser = read_browser(element);
    // One bad element rejects the whole list.
    if (!browser) return std::nullopt;
    reply.browsers.push_back(std::move(*browser));
  }
  auto n = read_unsigned<std::uint32_t>(*count);
  if (!n) return std::nullopt;
  reply.count = *n;
  if (!read_optional_string(*value, "activeBrowserId", reply.active_browser_id)) return std::nullopt;
  return reply;
}

std::optional<StorageFigures> read_storage_stats(std::string_view body) {
  auto value = parse_reply(body);
  if (!value || !value->is_object()) return std::nullopt;
  StorageFigures figures;
  // Each record is an object whose single field is required within it.
  auto record = [&](const char* key, const char* field, auto& target) {
    return read_optional(*value, key, [&](const json& object) {
      if (!object.is_object()) return false;
      const json* inner = member(object, field);
      if (inner == nullptr) return false;
      auto n = read_unsigned<std::remove_reference_t<decltype(target)>>(*inner);
      if (!n) return false;
      target = *n;
      return true;
    });
  };
  // The reads stop at the first failure, and the whole reply is then dropped.
  if (!record("threads", "activeCount", figures.threads) || !record("attachments", "count", figures.attachments) ||
      !record("skills", "count", figures.skills) || !record("total", "sizeBytes", figures.bytes)) {
    return std::nullopt;
  }
  return figures;
}

std::optional<LocalSessionResponse> read_local_session(std::string_view body) {
  auto value = parse_reply(body);
  if (!value || !value->is_object()) return std::nullopt;
  const json* authenticated = member(*value, "authenticated");
  if (!authenticated || !authenticated->is_boolean()) return std::nullopt;
  LocalSessionResponse reply{authenticated->get<bool>(), std::nullopt};
  // The tier may be missing, but a tier of the wrong type rejects the reply.
  if (!read_optional_string(*value, "tier", reply.tier)) return std::nullopt;
  return reply;
}

bool poll_tick(sidecar::RelayShared& shared, const PollGet& get, bool scheme_flipped) {
  std::uint16_t port = 0;
  bool running = false;
  {
    std::lock_guard lock(shared.state_mutex);
    port = shared.state.port;
    running = shared.state.running;
  }
  // A stopped relay is not queried. Only a scheme flip can then ask for a rebuild.
  if (!running) return scheme_flipped;

  bool changed = scheme_flipped;
  const std::string base = fmt::format("http://127.0.0.1:{}", port);

  // A failed request or an unparsable reply skips this endpoint and leaves its state as it was.
  if (auto body = get(base + "/api/browsers")) {
    if (auto reply = read_browser_list(*body)) {
      std::lock_guard lock(shared.state_mutex);
      // The result of apply_browsers counts as a change.
      if (shared.state.apply_browsers(std::move(reply->browsers))) changed = true;
    }
  }
  if (auto body = get(base + "/api/storage-stats")) {
    if (auto figures = read_storage_stats(*body)) {
      std::lock_guard lock(shared.state_mutex);
      auto& s = shared.state;
      const StorageFigures stored{s.storage_bytes, s.storage_threads, s.storage_attachments, s.storage_skills};
      // Values are written only when they differ, so an unchanged poll does not rebuild the menu.
      if (stored != *figures) {
        s.storage_bytes = figures->bytes;
        s.storage_threads = figures->threads;
        s.storage_attachments = figures->attachments;
        s.storage_skills = figures->skills;
        changed = true;
      }
    }
  }
  if (auto body = get(base + "/api/local-session")) {
    if (auto reply = read_local_session(*body)) {
      // The tier is kept only when the session is authenticated. An unauthenticated reply clears
      // it.
      auto tier = reply->authenticated ? reply->tier : std::nullopt;
      std::lock_guard lock(shared.state_mutex);
      if (shared.state.local_session_tier != tier) {
        shared.state.local_session_tier = std::move(tier);
        changed = true;
      }
    }
  }
  return changed;
}

void poll_http_status(const std::shared_ptr<sidecar::RelayShared>& shared, const std::function<void()>& rebuild) {
  LoopbackHttp client(kPollRequestTimeout, kMaxReplyBytes);
  // The status code is dropped. An error status's body goes to the parsers like any other body,
  // and they reject it if it does not match.
  const PollGet get = [&client](const std::string& url) -> std::optional<std::string> {
    auto reply = client.get(url);
    if (!reply) return std::nullopt;
    return std::move(reply->body);
  };
  bool dark = taskbar_is_dark();
  for (;;) {
    // Sleeping comes first, so the first poll happens one period after start.
    std::this_thread::sleep_for(kPollPeriod);
    const bool now_dark = taskbar_is_dark();
    const bool flipped = now_dark != dark;
    dark = now_dark;
    // A scheme flip or changed data triggers a rebuild. The loop never returns.
    if (poll_tick(*shared, get, flipped)) rebuild();
  }
}

}  // namespace velmor::tray
