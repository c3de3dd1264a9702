/*
 * Parses hub-install deep links, builds the script that hands a request to the side panel's page,
 * and runs the process-wide hand-off that holds a request until the panel's document can take it.
 * A link is parsed and logged on the main thread and the panel is shown. The request then passes
 * through HubInstallHandoff under its mutex, and delivery runs only after the lock is released.
 * Load events from the side panel switch readiness, and a finished load delivers whatever waits.
 * Each delivery's outcome is fed back, so a failed one stays for the next load.
 */
#include "app/hub_install.hpp"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "base/js_literal.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "shell/application.hpp"
#include "shell/dispatch.hpp"
#include "shell/webview_window.hpp"
#include "window/sidepanel.hpp"

namespace velmor {
namespace {

constexpr std::string_view kPrefix = "velmor://";

// Keeps empty pieces and always returns at least one: "a//b" gives "a", "", "b", and text without
// the separator comes back whole.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XY" a byte; a "%" that starts no escape
// stays. Bytes that do not make UTF-8 leave the value as it was written.
std::string decode_query_value(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // When the decoded bytes are not UTF-8, as with "%FF" alone, the raw text is kept, pluses and
  // escapes included.
  return is_valid_utf8(out) ? out : std::string(raw);
}

std::string debug_name(const std::optional<std::string>& name) {
  return log::debug(name ? std::optional(log::clip_for_log(*name)) : std::nullopt);
}

// The process-wide hand-off. Only the main thread changes it; the lock guards
// the state, never a call into the webview.
struct HandoffSlot {
  std::mutex mutex;
  HubInstallHandoff handoff;
};
HandoffSlot HUB_INSTALL_HANDOFF;

// Delivers `install` and records the outcome; `warning` is logged on failure.
void deliver_and_record(shell::Application& app, const PendingHubInstall& install, std::string_view warning) {
  // The delivery runs outside the lock because it calls into the webview; only its outcome is
  // recorded under the lock.
  const Status delivered = deliver_hub_install(app, install);
  {
    std::lock_guard lock(HUB_INSTALL_HANDOFF.mutex);
    HUB_INSTALL_HANDOFF.handoff.delivered(install, delivered.has_value());
  }
  if (!delivered) log::warn(log::kApp, warning, {log::display("error", delivered.error().text())});
}

void forward_on_main_thread(shell::Application& app, const std::string& url) {
  auto install = parse_hub_install_url(url);
  if (!install) {
    log::warn(log::kApp, "Ignoring unrecognized velmor:// URL: " + log::clip_for_log(url));
    return;
  }
  log::info(log::kApp, fmt::format("velmor://hub/install received \xE2\x80\x94 packageId={} name={}",
                                   log::clip_for_log(install->package_id), debug_name(install->package_name)));

  // Before the set-up hook there is no panel to show; the request waits.
  if (auto slot = app.state<AppStateSlot>()) {
    // Shows the panel on the first relay port. When the slot or the state does not exist yet,
    // nothing is shown and the request only waits.
    if (auto state = slot->get()) window::show_sidepanel(app, sidecar::relay_ports(*state).front());
  }

  std::optional<PendingHubInstall> now;
  {
    std::lock_guard lock(HUB_INSTALL_HANDOFF.mutex);
    // Stores the request even when the document is not ready; a value comes back only when it
    // should be delivered now.
    now = HUB_INSTALL_HANDOFF.handoff.arrive(std::move(*install));
  }
  if (now) deliver_and_record(app, *now, "Could not deliver Hub install; retaining it until a later document load");
}

}  // namespace

std::optional<PendingHubInstall> parse_hub_install_url(std::string_view url) {
  if (!url.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = url.substr(kPrefix.size());
  std::optional<std::string_view> query;
  // Only the first '?' separates path from query.
  if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  const auto pieces = split(rest, '/');
  if (pieces.size() < 3 || !iequals_ascii(pieces[0], "hub") || pieces[1] != "install" || pieces[2].empty()) {
    return std::nullopt;
  }
  PendingHubInstall install{std::string(pieces[2]), std::nullopt};
  if (query) {
    for (std::string_view piece : split(*query, '&')) {
      const std::size_t equals = piece.find('=');
      // Pieces without '=' are skipped, and only the first `name` key counts.
      if (equals == std::string_view::npos) continue;
      if (piece.substr(0, equals) != "name") continue;
      install.package_name = decode_query_value(piece.substr(equals + 1));
      break;
    }
  }
  return install;
}

std::string build_hub_install_script(const PendingHubInstall& install) {
  const std::string id = js_string_literal(install.package_id);
  // An absent name reaches the page as JavaScript null.
  const std::string name = install.package_name ? js_string_literal(*install.package_name) : "null";
  return fmt::format(
      "if (typeof window.__velmorHubInstallFromNative === 'function') {{ window.__velmorHubInstallFromNative({}, {}); "
      "}} else {{ window.__velmorPendingHubInstall = {{ packageId: {}, packageName: {} }}; }}",
      id, name, id, name);
}

std::optional<PendingHubInstall> HubInstallHandoff::arrive(PendingHubInstall install) {
  // A newer link replaces any undelivered older one, whether or not the document is ready.
  pending_ = std::move(install);
  if (document_ready_) return pending_;
  return std::nullopt;
}

std::optional<PendingHubInstall> HubInstallHandoff::document_finished() {
  document_ready_ = true;
  // The request is not cleared here; it stays until delivered() reports a success for it.
  return pending_;
}

void HubInstallHandoff::delivered(const PendingHubInstall& install, bool succeeded) {
  // The equality test keeps a newer link that replaced this request while it was being delivered.
  if (succeeded && pending_ == install) pending_.reset();
}

void forward_hub_install_url(shell::Application& app, const std::string& url) {
  if (shell::on_main_thread()) {
    forward_on_main_thread(app, url);
  } else {
    // The posted task holds `app` by reference, so the application must outlive it; `url` is
    // captured by value.
    shell::post([&app, url] { forward_on_main_thread(app, url); });
  }
}

Status deliver_hub_install(shell::Application& app, const PendingHubInstall& install) {
  shell::WebviewWindow* panel = app.webview_window(window::kSidepanelLabel);
  // A missing panel counts as a failed delivery, so the request is kept for a later load.
  if (panel == nullptr) return fail("Sidepanel window is unavailable");
  return panel->eval(build_hub_install_script(install));
}

void hub_install_document_started() {
  std::lock_guard lock(HUB_INSTALL_HANDOFF.mutex);
  HUB_INSTALL_HANDOFF.handoff.document_started();
}

void hub_install_document_finished(shell::Application& app) {
  std::optional<PendingHubInstall> waiting;
  {
    std::lock_guard lock(HUB_INSTALL_HANDOFF.mutex);
    waiting = HUB_INSTALL_HANDOFF.handoff.document_finished();
  }
  if (waiting) {
    deliver_and_record(app, *waiting, "Could not deliver pending Hub install; retaining it until a later document load");
  }
}

}  // namespace velmor
