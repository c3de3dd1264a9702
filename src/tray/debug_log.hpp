// "Copy Debug Log": a plain-text report on the clipboard, from the relay's
// unified debug log when the relay answers, else from the tails of the
// program's own log files. The relay session secret (and the header value
// derived from it) never reaches the clipboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sidecar/relay_runtime.hpp"

namespace velmor::tray {

inline constexpr std::chrono::milliseconds kDebugLogTimeout{5000};
inline constexpr std::string_view kDebugLogClient = "native-shell";

// Two lowercase hexadecimal digits per byte, high nibble first.
std::string hex_lower(std::string_view bytes);

// The x-relay-auth value: "relayv2_" + Base64(client) + ":" + Base64(context)
// + "_" + the first 32 hex digits of HMAC-SHA-256 keyed with the secret over
// "client:context".
std::string relay_auth_token(std::string_view secret, std::string_view client, std::string_view context);

// "YYYY-MM-DDTHH:MM:SSZ" and "HH:MM:SS.mmm" (UTC) of milliseconds since the epoch.
std::string utc_date_time(std::uint64_t ms);
std::string utc_time_of_day(std::uint64_t ms);

// The report from the relay's /api/debug-logs reply.
std::string format_debug_log(const nlohmann::json& reply, std::uint64_t copy_ms);

using LogFileTails = std::vector<std::pair<std::string, std::string>>;  // (file name, tail text)

// The report from the log files' tails, in the order given.
std::string format_raw_log_fallback(const LogFileTails& files, std::uint64_t copy_ms);

// desktop.log.1 then desktop.log of `dir`, each only when its tail reads; a
// missing archive is skipped silently, other failures are logged.
LogFileTails read_log_files_for_fallback_with(const std::filesystem::path& dir);
LogFileTails read_log_files_for_fallback();

// GET /api/debug-logs?limit=500 on the relay's port with the header; the
// parsed JSON of a 2xx reply, else nothing. Logs nothing.
std::optional<nlohmann::json> fetch_debug_log_json(std::uint16_t port, const std::string& secret);

// Replaces every occurrence of the secret and of its debug-log header value.
std::string redact_secret(std::string text, const std::string& secret);

// What the copy needs, so the report can be built under test.
struct DebugReportSources {
  std::function<std::optional<nlohmann::json>(std::uint16_t port, const std::string& secret)> fetch;
  std::function<LogFileTails()> read_fallback;
};

// Steps 3 to 5 of a copy: the report text, with the WARN lines of a missing
// secret and of a failed fetch.
std::string build_debug_report(std::uint16_t port, const std::optional<std::string>& secret, std::uint64_t copy_ms,
                               const DebugReportSources& sources);

// The whole copy, run as a task: reads the port and secret, builds the
// report, sets the clipboard; a clipboard failure shows an error dialog.
void copy_debug_log(const std::shared_ptr<sidecar::RelayShared>& shared, const sidecar::RelayHooks& hooks);

}  // namespace velmor::tray
