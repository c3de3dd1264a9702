#include <fmt/format.h>

#include "browser/browser.hpp"
#include "log/log.hpp"
#include "shell/application.hpp"
#include "shell/dispatch.hpp"

namespace velmor::browser {
namespace {

// Runs `act` on the tab's window on the main thread. False when the tab has
// no window; none when the main thread did not answer in time.
template <class Act>
std::optional<bool> with_window(Browser& browser, const std::string& tab_id, Act act) {
  return shell::invoke([&browser, label = tab_label(tab_id), act]() mutable {
    shell::WebviewWindow* window = browser.app().webview_window(label);
    if (window == nullptr) return false;
    act(*window);
    return true;
  });
}

void post_to_window(Browser& browser, const std::string& tab_id, std::function<void(shell::WebviewWindow&)> act) {
  shell::post([&browser, label = tab_label(tab_id), act = std::move(act)] {
    if (auto* window = browser.app().webview_window(label)) act(*window);
  });
}

ipc::IpcCommand success(const std::string& request_id, const std::string& tab_id) {
  return outcome_reply(request_id, tab_id, Outcome::success(kSuccessResult));
}
ipc::IpcCommand failure(const std::string& request_id, const std::string& tab_id, std::string error) {
  return outcome_reply(request_id, tab_id, Outcome::failure(std::move(error)));
}
std::string not_found(const std::string& tab_id) { return fmt::format("Tab not found: {}", tab_id); }

std::vector<ipc::IpcCommand> close_tab(Browser& browser, const ipc::IpcEvent::BrowserCloseTab& request) {
  post_to_window(browser, request.tab_id, [](shell::WebviewWindow& window) { window.close(); });
  std::optional<std::string> now_active;
  {
    std::lock_guard lock(browser.tabs().mutex);
    auto closed = browser.tabs().manager.close_tab(request.tab_id);
    if (auto* next = std::get_if<std::optional<std::string>>(&closed)) now_active = *next;
  }
  if (now_active) post_to_window(browser, *now_active, [](shell::WebviewWindow& window) { window.show(); });
  // The id is the relay's text, whatever it is.
  log::info(log::kApp, "Browser tab closed", {log::field("tab_id", log::clip_for_log(request.tab_id))});
  return {ipc::IpcCommand::BrowserTabClosed{request.tab_id}, success(request.request_id, request.tab_id)};
}

ipc::IpcCommand navigate(Browser& browser, const ipc::IpcEvent::BrowserNavigate& request) {
  const auto exists = shell::invoke(
      [&browser, label = tab_label(request.tab_id)] { return browser.app().webview_window(label) != nullptr; });
  if (exists && !*exists) return failure(request.request_id, request.tab_id, not_found(request.tab_id));
  auto checked = check_tab_url(request.url, relay_identity(browser));
  if (!checked) return failure(request.request_id, request.tab_id, checked.error().text());
  Status navigated = fail("the main thread did not answer in time");
  const auto found = with_window(browser, request.tab_id, [&navigated, url = checked->serialize()](
                                                              shell::WebviewWindow& window) { navigated = window.navigate(url); });
  if (found && !*found) return failure(request.request_id, request.tab_id, not_found(request.tab_id));
  if (!found || !navigated) {
    return failure(request.request_id, request.tab_id, fmt::format("Navigation failed: {}", navigated.error().text()));
  }
  return success(request.request_id, request.tab_id);
}

// Back, forward and reload go through the web view itself: a page can
// redefine history.back() or location.reload(), not the view's own calls.
enum class Step { Back, Forward, Reload };

ipc::IpcCommand history_step(Browser& browser, const std::string& request_id, const std::string& tab_id, Step step) {
  static constexpr const char* kNames[] = {"window.history.back()", "window.history.forward()",
                                           "window.location.reload()"};
  const auto found = with_window(browser, tab_id, [step](shell::WebviewWindow& window) {
    if (step == Step::Back) window.go_back();
    if (step == Step::Forward) window.go_forward();
    if (step == Step::Reload) window.reload();
  });
  if (!found) {
    return failure(request_id, tab_id,
                   fmt::format("Could not run {}: the main thread did not answer in time", kNames[static_cast<int>(step)]));
  }
  if (!*found) return failure(request_id, tab_id, not_found(tab_id));
  return success(request_id, tab_id);
}

std::vector<ipc::IpcCommand> activate_tab(Browser& browser, const ipc::IpcEvent::BrowserActivateTab& request) {
  const auto exists = shell::invoke(
      [&browser, label = tab_label(request.tab_id)] { return browser.app().webview_window(label) != nullptr; });
  if (exists && !*exists) return {failure(request.request_id, request.tab_id, not_found(request.tab_id))};
  std::optional<std::string> previous;
  {
    std::lock_guard lock(browser.tabs().mutex);
    previous = browser.tabs().manager.active();
  }
  if (previous && *previous != request.tab_id) {
    post_to_window(browser, *previous, [](shell::WebviewWindow& window) { window.hide(); });
  }
  post_to_window(browser, request.tab_id, [](shell::WebviewWindow& window) {
    window.show();
    window.focus();
  });
  {
    std::lock_guard lock(browser.tabs().mutex);
    (void)browser.tabs().manager.activate_tab(request.tab_id);
  }
  return {ipc::IpcCommand::BrowserTabActivated{request.tab_id}, success(request.request_id, request.tab_id)};
}

}  // namespace

std::optional<std::vector<ipc::IpcCommand>> browser_tab_command(Browser& browser, const ipc::IpcEvent& event) {
  using E = ipc::IpcEvent;
  if (event.oversized) {
    if (auto reply = oversized_field_reply(event)) return std::vector{std::move(*reply)};
    return std::nullopt;
  }
  if (const auto* create = event.get_if<E::BrowserCreateTab>()) {
    return std::vector{create_browser_tab(browser, create->request_id, create->url, create->active, create->incognito)};
  }
  if (const auto* close = event.get_if<E::BrowserCloseTab>()) return close_tab(browser, *close);
  if (const auto* nav = event.get_if<E::BrowserNavigate>()) return std::vector{navigate(browser, *nav)};
  if (const auto* back = event.get_if<E::BrowserGoBack>()) {
    return std::vector{history_step(browser, back->request_id, back->tab_id, Step::Back)};
  }
  if (const auto* forward = event.get_if<E::BrowserGoForward>()) {
    return std::vector{history_step(browser, forward->request_id, forward->tab_id, Step::Forward)};
  }
  if (const auto* reload = event.get_if<E::BrowserReload>()) {
    return std::vector{history_step(browser, reload->request_id, reload->tab_id, Step::Reload)};
  }
  if (const auto* shot = event.get_if<E::BrowserCaptureScreenshot>()) {
    return std::vector{screenshot_unimplemented_reply(shot->request_id, shot->tab_id)};
  }
  if (const auto* activate = event.get_if<E::BrowserActivateTab>()) return activate_tab(browser, *activate);
  if (const auto* list = event.get_if<E::BrowserGetTabs>()) {
    std::lock_guard lock(browser.tabs().mutex);
    return std::vector{tab_list_reply(list->request_id, browser.tabs().manager)};
  }
  return std::nullopt;
}

}  // namespace velmor::browser
