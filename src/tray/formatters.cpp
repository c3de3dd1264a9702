/*
 * Turns a copy of ServerState, plus a few values read on this machine, into the text of each tray
 * status line. Each public function builds one line on its own with fmt. Three private helpers do
 * the shared work: joining parts, printing one decimal, and cutting UTF-8 text at a character
 * boundary. Nothing is shared between calls, so they can be made in any order.
 */
#include "tray/formatters.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

namespace velmor::tray {
namespace {

// The separator goes only between parts. An empty vector gives "", a single part comes back
// unchanged, and {"a","b"} with " | " gives "a | b".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// One decimal, rounded to nearest with ties to even as printf does for the
// exact binary value of the quotient.
std::string one_decimal(double value, std::string_view unit) {
  char text[64];
  // Example: 1536 bytes / 1024 = 1.5, printed as "1.5", so the function returns "1.5 KB".
  std::snprintf(text, sizeof text, "%.1f", value);
  return fmt::format("{} {}", text, unit);
}

// The longest prefix of at most `limit` bytes that ends on a character
// boundary of UTF-8 text.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // When the text is longer than `limit`, text[end] is the first byte left out. While that byte is
  // a UTF-8 continuation byte (10xxxxxx), the cut moves back until it falls just before a
  // character's lead byte. Example: limit 20 with a two-byte character in bytes 19 and 20.
  // text[20] is a continuation byte, so the prefix is 19 bytes.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string format_status_line(const ServerState& state) {
  if (!state.running) return "Status: Stopped";
  std::string line = fmt::format("Status: Running on port {}", state.port);
  // Both conditions are needed. With HTTPS on but its port unknown, the line shows only the plain
  // port.
  if (state.https_enabled && state.https_port) line += fmt::format(" (HTTPS: {})", *state.https_port);
  return line;
}

std::string format_version_line(std::string_view server_version, const ServerState& state) {
  std::vector<std::string> parts{fmt::format("Server: {}", server_version)};
  if (state.ui_assets_version) parts.push_back(fmt::format("UI: {}", *state.ui_assets_version));
  if (state.agent_bundle_version) parts.push_back(fmt::format("Agent: {}", *state.agent_bundle_version));
  return join(parts, " | ");
}

std::string format_sync_age(std::uint64_t age_ms) {
  // Integer division truncates. 4,999 gives "now", 5,000 gives "5s", 59,999 gives "59s", 119,999
  // gives "1m" and 7,200,000 gives "2h".
  if (age_ms < 5'000) return "now";
  if (age_ms < 60'000) return fmt::format("{}s", age_ms / 1'000);
  if (age_ms < 3'600'000) return fmt::format("{}m", age_ms / 60'000);
  return fmt::format("{}h", age_ms / 3'600'000);
}

std::string format_sync_text(const ServerState& state, std::uint64_t now_ms) {
  // Without a build there are no counts to show. The text then depends only on whether the
  // extension is connected.
  if (!state.extension_build) return state.extension_connected ? "Waiting for data..." : "Not synced";
  std::vector<std::string> counts;
  // Zero counts are left out. Example: threads 3, skills 0, attachments 2 and settings present
  // give "3t/2a/cfg".
  if (state.threads_count != 0) counts.push_back(fmt::format("{}t", state.threads_count));
  if (state.skills_count != 0) counts.push_back(fmt::format("{}s", state.skills_count));
  if (state.attachments_count != 0) counts.push_back(fmt::format("{}a", state.attachments_count));
  if (state.has_settings) counts.emplace_back("cfg");
  std::vector<std::string> parts;
  if (!counts.empty()) parts.push_back(join(counts, "/"));
  if (state.has_ui_assets) parts.emplace_back("UI");
  if (state.has_agent_bundle) parts.emplace_back("Agent");
  if (state.last_sync_timestamp != 0) {
    // If the stored timestamp is ahead of `now_ms`, the age is 0 ("now"), so the unsigned
    // subtraction never wraps around.
    const std::uint64_t age = now_ms > state.last_sync_timestamp ? now_ms - state.last_sync_timestamp : 0;
    parts.push_back(format_sync_age(age));
  }
  // Example: "build [3t/2a/cfg UI 5m]". When nothing is known, the brackets are empty.
  return fmt::format("{} [{}]", *state.extension_build, join(parts, " "));
}

std::string format_bytes(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  // Below 1024 the exact byte count is shown. Each threshold above picks the unit whose range
  // holds the value, and the value is divided by that unit as a double.
  if (bytes < kKiB) return fmt::format("{} B", bytes);
  const auto value = static_cast<double>(bytes);
  if (bytes < kMiB) return one_decimal(value / static_cast<double>(kKiB), "KB");
  if (bytes < kGiB) return one_decimal(value / static_cast<double>(kMiB), "MB");
  return one_decimal(value / static_cast<double>(kGiB), "GB");
}

std::string format_storage_line(const ServerState& state) {
  // "--" is shown only when all four figures are zero. Any nonzero figure shows the full line,
  // even with a size of 0 B.
  if (state.storage_bytes == 0 && state.storage_threads == 0 && state.storage_attachments == 0 &&
      state.storage_skills == 0) {
    return "Storage: --";
  }
  return fmt::format("Storage: {} ({} threads, {} attachments, {} skills)", format_bytes(state.storage_bytes),
                     state.storage_threads, state.storage_attachments, state.storage_skills);
}

std::string format_cert_line(const ServerState& state) {
  if (!state.https_enabled) return "HTTPS: Not available";
  if (!state.cert_fingerprint) return "Certificate: Unknown...";
  // The fingerprint is cut to at most 20 bytes, and "..." marks that it is shortened.
  return fmt::format("Certificate: {}...", cut_at_boundary(*state.cert_fingerprint, 20));
}

std::string format_home_hub_title(bool enabled, bool launch_at_login, bool awake) {
  if (!enabled) return "Home Hub";
  std::vector<std::string> tags;
  if (launch_at_login) tags.emplace_back("Auto-start");
  if (awake) tags.emplace_back("Awake");
  // Enabled with neither tag gives "(Active)", so the title still shows that the mode is on.
  if (tags.empty()) return "Home Hub (Active)";
  return fmt::format("Home Hub ({})", join(tags, ", "));
}

std::string format_browsers_title(std::size_t connected) {
  return connected == 0 ? std::string("Browsers: None") : fmt::format("Browsers: {} connected", connected);
}

std::string format_browser_label(const ConnectedBrowser& browser) {
  if (browser.tab_count == 0) return browser.name;
  // Exactly one tab takes the singular, so 1 gives "(1 tab)" and 3 gives "(3 tabs)".
  return fmt::format("{} ({} {})", browser.name, browser.tab_count, browser.tab_count == 1 ? "tab" : "tabs");
}

std::string format_network_line(const ServerState& state, std::string_view local_ip) {
  // The HTTPS port is preferred only when HTTPS is on and its port is known. Otherwise the plain
  // port is shown.
  if (state.https_enabled && state.https_port) return fmt::format("Network: {}:{} (HTTPS)", local_ip, *state.https_port);
  return fmt::format("Network: {}:{}", local_ip, state.port);
}

std::string format_wol_line(std::string_view local_ip, const std::optional<std::string>& mac) {
  if (mac) return fmt::format("Wake-on-LAN: {} ({})", local_ip, *mac);
  return fmt::format("Wake-on-LAN: {}", local_ip);
}

}  // namespace velmor::tray
