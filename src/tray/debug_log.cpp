/*
 * Builds the "Copy Debug Log" report and puts it on the clipboard. copy_debug_log reads the relay
 * port and session secret. build_debug_report then fetches the relay's JSON log over loopback
 * HTTP, signing the request with an HMAC-derived x-relay-auth header, and formats it. With no
 * secret or a failed fetch, it uses the tails of desktop.log.1 and desktop.log instead. Both paths
 * start with a UTC timestamp of the copy, and the finished text has the secret and its header
 * value replaced. Fetching and fallback reading come in through DebugReportSources, so the builder
 * can run with substitutes.
 */
#include "tray/debug_log.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/timestamp.hpp"
#include "log/log.hpp"
#include "log/log_directory.hpp"
#include "log/log_tail.hpp"
#include "shell/clipboard.hpp"
#include "tray/log_target.hpp"
#include "tray/loopback_http.hpp"

namespace velmor::tray {
namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxDebugLogBytes = 64 * 1024 * 1024;
constexpr std::string_view kRedacted = "[redacted]";

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_ENCODED_LEN counts room for a NUL, which sodium_bin2base64 writes, so dropping
  // the last character leaves only the Base64 text.
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string upper_case(const std::string& text) {
  // Text that is not valid UTF-8 is returned unchanged rather than passed to g_utf8_strup.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* upper = g_utf8_strup(text.data(), static_cast<gssize>(text.size()));
  std::string out(upper);
  g_free(upper);
  return out;
}

// The text lines of a tail: a line feed ends a line, a carriage return before
// it goes, and a final line feed starts no new line.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A carriage return is stripped only when a line feed follows it: "a\r\nb\r" gives "a" and
    // "b\r", and "a\n\nb" gives "a", "" and "b".
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains the pattern is
  // never rescanned. For example, replacing "x" with "xx" in "x" stops at "xx".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Example: byte 0x3C gives kDigits[3] then kDigits[12], that is "3c".
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

std::string relay_auth_token(std::string_view secret, std::string_view client, std::string_view context) {
  // If libsodium cannot initialise, the token is empty, and the header and redaction then use that
  // empty value.
  if (sodium_init() < 0) return {};
  const std::string message = fmt::format("{}:{}", client, context);
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  // Keys longer than the block are hashed first, as the standard says.
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&state, mac);
  const std::string hex = hex_lower(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
  // Zeroes the HMAC state so the keyed state does not stay on the stack; the hex is cut to 32
  // digits, which is the first 16 bytes of the MAC.
  sodium_memzero(&state, sizeof state);
  return fmt::format("relayv2_{}:{}_{}", base64(client), base64(context), hex.substr(0, 32));
}

std::string utc_date_time(std::uint64_t ms) {
  // Whole days since the epoch go to civil_from_days for the date, and the remainder within the
  // day gives the time. For example, ms 90,061,000 is day 1 and second 3661, that is
  // 1970-01-02T01:01:01Z.
  const auto days = static_cast<std::int64_t>(ms / 86'400'000);
  const auto date = civil_from_days(days);
  const std::uint64_t seconds = (ms / 1000) % 86'400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, seconds / 3600,
                     seconds / 60 % 60, seconds % 60);
}

std::string utc_time_of_day(std::uint64_t ms) {
  const std::uint64_t seconds = (ms / 1000) % 86'400;
  // Example: ms 3,723,004 gives second 3723 of the day and 4 ms, that is "01:02:03.004".
  return fmt::format("{:02}:{:02}:{:02}.{:03}", seconds / 3600, seconds / 60 % 60, seconds % 60, ms % 1000);
}

std::string format_debug_log(const json& reply, std::uint64_t copy_ms) {
  std::string out = "=== Velmor Unified Debug Log ===\n";
  out += fmt::format("Timestamp: {}\n", utc_date_time(copy_ms));
  // Total and Sources lines appear only when present and well typed. Non-string source names are
  // skipped, and no Sources line is written when none remain.
  if (reply.is_object()) {
    if (auto it = reply.find("totalCount"); it != reply.end() && it->is_number_unsigned()) {
      out += fmt::format("Total entries: {}\n", it->get<std::uint64_t>());
    }
    if (auto it = reply.find("sources"); it != reply.end() && it->is_array()) {
      std::vector<std::string> names;
      for (const auto& source : *it) {
        if (source.is_string()) names.push_back(source.get<std::string>());
      }
      if (!names.empty()) out += fmt::format("Sources: {}\n", fmt::join(names, ", "));
    }
  }
  out += "\n";
  // A reply that is not an object, or has no logs array, yields only the header and a blank line.
  if (!reply.is_object()) return out;
  auto logs = reply.find("logs");
  if (logs == reply.end() || !logs->is_array()) return out;
  for (const auto& entry : *logs) {
    std::uint64_t timestamp = 0;
    // Missing or mistyped fields fall back to timestamp 0 (shown as 00:00:00.000), level INFO, and
    // an empty source and message.
    std::string level = "INFO", source, args;
    if (entry.is_object()) {
      if (auto it = entry.find("timestamp"); it != entry.end() && it->is_number_unsigned()) {
        timestamp = it->get<std::uint64_t>();
      }
      if (auto it = entry.find("level"); it != entry.end() && it->is_string()) level = upper_case(it->get<std::string>());
      if (auto it = entry.find("source"); it != entry.end() && it->is_string()) source = it->get<std::string>();
      if (auto it = entry.find("args"); it != entry.end() && it->is_string()) args = it->get<std::string>();
    }
    out += fmt::format("{} [{}] [{}] {}\n", utc_time_of_day(timestamp), level, source, args);
  }
  return out;
}

std::string format_raw_log_fallback(const LogFileTails& files, std::uint64_t copy_ms) {
  std::string out = "=== Velmor Debug Log ===\n";
  out += fmt::format("Timestamp: {}\n\n", utc_date_time(copy_ms));
  for (const auto& [name, tail] : files) {
    auto lines = text_lines(tail);
    // Keeps only the last kTailLines lines of each file.
    if (lines.size() > log_tail::kTailLines) lines.erase(lines.begin(), lines.end() - log_tail::kTailLines);
    out += fmt::format("=== {} ===\n{}\n\n", name, fmt::join(lines, "\n"));
  }
  return out;
}

LogFileTails read_log_files_for_fallback_with(const std::filesystem::path& dir) {
  LogFileTails files;
  // The archive comes first so older lines come before newer ones in the report.
  for (const char* name : {"desktop.log.1", "desktop.log"}) {
    const auto path = dir / name;
    const bool is_archive = std::string_view(name) == "desktop.log.1";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (!(is_archive && error == ENOENT)) {
        log::error(kTrayTarget,
                   fmt::format("Failed to read fallback log file {}: {}", path.string(), os_error_text(error)));
      }
      continue;
    }
    auto tail = log_tail::read_log_tail(fd);
    ::close(fd);
    if (!tail) {
      log::error(kTrayTarget, fmt::format("Failed to read fallback log file {}: {}", path.string(), tail.error().text()));
      continue;
    }
    files.emplace_back(name, std::move(*tail));
  }
  return files;
}

LogFileTails read_log_files_for_fallback() { return read_log_files_for_fallback_with(log_directory()); }

std::optional<json> fetch_debug_log_json(std::uint16_t port, const std::string& secret) {
  LoopbackHttp client(kDebugLogTimeout, kMaxDebugLogBytes);
  const std::string url = fmt::format("http://127.0.0.1:{}/api/debug-logs?limit=500", port);
  // The empty context matches the token that redact_secret removes, so the header value sent here
  // is exactly what gets redacted.
  auto reply = client.get(url, {"x-relay-auth: " + relay_auth_token(secret, kDebugLogClient, "")});
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  // Parsing without exceptions yields a discarded value on bad JSON, and that becomes nothing,
  // just like a transport failure or a non-2xx status.
  json value = json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string redact_secret(std::string text, const std::string& secret) {
  // With no secret there is nothing to redact and the text passes through unchanged.
  if (secret.empty()) return text;
  replace_all(text, relay_auth_token(secret, kDebugLogClient, ""), kRedacted);
  replace_all(text, secret, kRedacted);
  return text;
}

std::string build_debug_report(std::uint16_t port, const std::optional<std::string>& secret, std::uint64_t copy_ms,
                               const DebugReportSources& sources) {
  std::optional<json> reply;
  // Without a secret the relay is never asked, and the report always comes from the fallback.
  if (!secret) {
    log::warn(kTrayTarget, "Copy Debug Log: no relay session secret yet (sidecar not READY), using raw log tail");
  } else {
    reply = sources.fetch(port, *secret);
  }
  std::string report;
  if (reply) {
    report = format_debug_log(*reply, copy_ms);
  } else {
    log::warn(kTrayTarget, "Copy Debug Log: relay unreachable or response malformed, falling back to raw log tail");
    report = format_raw_log_fallback(sources.read_fallback(), copy_ms);
  }
  // The relay's log or a relay stderr line in our own log may carry the
  // secret; the clipboard is readable by every program of the session.
  return secret ? redact_secret(std::move(report), *secret) : report;
}

void copy_debug_log(const std::shared_ptr<sidecar::RelayShared>& shared, const sidecar::RelayHooks& hooks) {
  std::uint16_t port = 0;
  std::optional<std::string> secret;
  {
    // Port and secret are copied under the state lock, and the lock is released before the network
    // fetch and file reads.
    std::lock_guard lock(shared->state_mutex);
    port = shared->state.port;
    if (shared->state.relay_session_secret) secret = shared->state.relay_session_secret->expose();
  }
  const std::uint64_t copy_ms = ms_since_epoch(std::chrono::system_clock::now());
  const DebugReportSources sources{fetch_debug_log_json, [] { return read_log_files_for_fallback(); }};
  std::string report = build_debug_report(port, secret, copy_ms, sources);
  // On a clipboard failure the error is logged and, when a dialog hook exists, shown; the success
  // log line is skipped.
  if (auto copied = shell::set_clipboard_text(std::move(report)); !copied) {
    log::error(kTrayTarget, "Failed to copy debug log to clipboard: " + copied.error().text());
    if (hooks.error_dialog) {
      hooks.error_dialog("Velmor", "Couldn't copy the debug log to the clipboard: " + copied.error().text());
    }
    return;
  }
  log::info(kTrayTarget, "Copied debug log to clipboard");
}

}  // namespace velmor::tray
