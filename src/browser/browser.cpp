#include "browser/browser.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/task.hpp"
#include "base/utf8.hpp"
#include "browser/request_filter.hpp"
#include "browser/tab_contexts.hpp"
#include "generated/app_config.hpp"
#include "log/log.hpp"
#include "shell/dispatch.hpp"

namespace velmor::browser {

Browser::Browser(shell::Application& app, std::shared_ptr<sidecar::RelayShared> relay)
    : app_(app), relay_(std::move(relay)) {
  {
    // The configuration is fixed once the relay state exists: read unlocked.
    const sidecar::SidecarConfig& config = relay_->manager.config();
    guarded_ = std::make_shared<GuardedPorts>(std::initializer_list<std::uint16_t>{config.port, config.https_port});
    // What the relay's last READY said, when it was read before this.
    (void)guarded_->add(sidecar::relay_ports(*relay_), PortSource::ready);
  }
}

Browser::~Browser() {
  // The contexts belong to the main thread; at exit the windows are gone.
  if (contexts_) {
    auto* contexts = contexts_.release();
    shell::post([contexts] { delete contexts; });
  }
}

void Browser::send_later(ipc::IpcCommand command) {
  // A navigation report comes from the main thread: it queues for the relay
  // at once, in order, whether or not the relay reads.
  sidecar::send_to_sidecar(*relay_, std::move(command));
}

std::string tab_label(const std::string& tab_id) { return "browser_tab_" + tab_id; }

std::filesystem::path tab_data_directory(const std::filesystem::path& app_data_dir) {
  // "/a/b/" names the directory b, as "/a/b" does.
  std::string text = app_data_dir.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path dir(text);
  if (!dir.has_filename()) return text + ".browser-tabs";
  return dir.parent_path() / (utf8_lossy(dir.filename().string()) + ".browser-tabs");
}

std::string parse_title_reply(const std::string& reply) {
  auto value = nlohmann::json::parse(reply, nullptr, false);
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<AnnouncedPorts> announced_relay_ports(const ipc::IpcEvent& event) {
  if (const auto* ready = event.get_if<ipc::IpcEvent::Ready>()) {
    return AnnouncedPorts{PortSource::ready, {ready->port, ready->https_port}};
  }
  if (const auto* status = event.get_if<ipc::IpcEvent::Status>()) {
    AnnouncedPorts announced{PortSource::status, {}};
    if (status->https_port) announced.ports.push_back(*status->https_port);
    return announced;
  }
  return std::nullopt;
}

RelayIdentity relay_identity(const Browser& browser) {
  return RelayIdentity::of_this_machine(browser.guarded_ports()->list(),
                                        app_page_url(config::kDevUrl, config::kFrontendDist, false));
}

void Browser::guard_announced_ports(const ipc::IpcEvent& event) {
  const auto announced = announced_relay_ports(event);
  if (!announced) return;
  const GuardedPorts::Added added = guarded_->add(announced->ports, announced->source);
  if (added.first_dropped) {
    log::warn(log::kApp,
              fmt::format("The relay announced more than {} ports besides its configured ones; the built-in browser "
                          "tabs are no longer kept off the ports it announced longest ago",
                          GuardedPorts::kAnnouncedLimit),
              {log::field("port", *added.first_dropped)});
  }
  if (!added.changed || filter_wanted_.exchange(true)) return;
  shell::post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the ports are read: an announcement after this read
    // posts again.
    self->filter_wanted_ = false;
    self->want_current_filter();
  });
}

void report_tab_navigation(Browser& browser, const std::string& tab_id, const std::string& url,
                           const std::string& title, bool loading) {
  {
    std::lock_guard lock(browser.tabs().mutex);
    // A tab closed in the meantime still gets its report sent.
    (void)browser.tabs().manager.update_tab_navigation(tab_id, url, title, loading);
  }
  browser.send_later(ipc::IpcCommand::BrowserNavigationEvent{tab_id, url, title, loading});
}

}  // namespace velmor::browser
