// The relay event loop hands tab requests to the browser and sends every
// reply it returns, in order; script evaluations and other events go on by
// kind. No relay runs here, so each send fails and logs, one line a reply.
#include <gtest/gtest.h>

#include "browser/tab_registry.hpp"
#include "sidecar/relay_runtime.hpp"
#include "support/log_capture.hpp"

namespace velmor::browser {
namespace {

using namespace std::chrono_literals;

TEST(EventRouting, EveryReplyIsSentInOrderAndEvaluationsStartOnTheirOwn) {
  velmor::testing::LogCapture logs("info");
  auto shared = std::make_shared<sidecar::RelayShared>(sidecar::SidecarConfig{}, sidecar::ServerManagerOptions{});
  std::vector<std::string> calls;
  sidecar::RelayHooks hooks;
  hooks.browser_command = [&](const ipc::IpcEvent& event) -> std::optional<std::vector<ipc::IpcCommand>> {
    calls.push_back("browser");
    if (const auto* close = event.get_if<ipc::IpcEvent::BrowserCloseTab>()) {
      return std::vector<ipc::IpcCommand>{ipc::IpcCommand::BrowserTabClosed{close->tab_id},
                                          outcome_reply(close->request_id, close->tab_id, Outcome::success("ok"))};
    }
    return std::nullopt;
  };
  hooks.eval_in_tab = [&](const ipc::IpcEvent::BrowserEvalScript& request) { calls.push_back("eval " + request.tab_id); };
  hooks.error_dialog = [&](const std::string&, const std::string&) { calls.push_back("dialog"); };

  auto [events, receiver] = make_channel<ipc::IpcEvent>(8);
  ASSERT_TRUE(events.try_send(ipc::IpcEvent::BrowserCloseTab{"r1", "4"}));
  ASSERT_TRUE(events.try_send(ipc::IpcEvent::BrowserEvalScript{"r2", "5", "1+1"}));
  ASSERT_TRUE(events.try_send(ipc::IpcEvent::Error{"boom"}));
  events = {};
  sidecar::RelayTiming timing;
  timing.status_period = 1h;
  EXPECT_FALSE(sidecar::drive_sidecar_events(hooks, std::move(receiver), shared, timing));

  EXPECT_EQ(calls, (std::vector<std::string>{"browser", "browser", "eval 5", "browser", "dialog"}));
  EXPECT_EQ(logs.count("Failed to send a built-in browser reply to the sidecar"), 2u) << logs.all();
}

// An event with a field past its bound is refused as a whole: one WARN
// naming it, the browser's answer when it is a tab request (the real one
// answers with the field's refusal), and nothing else: no evaluation, no
// window control, no notification, no state change.
TEST(EventRouting, EventsWithAFieldPastItsBoundAreRefusedNotActedOn) {
  velmor::testing::LogCapture logs("info");
  auto shared = std::make_shared<sidecar::RelayShared>(sidecar::SidecarConfig{}, sidecar::ServerManagerOptions{});
  std::vector<std::string> calls;
  sidecar::RelayHooks hooks;
  hooks.browser_command = [&](const ipc::IpcEvent& event) -> std::optional<std::vector<ipc::IpcCommand>> {
    calls.push_back("browser");
    auto reply = oversized_field_reply(event);
    if (!reply) return std::nullopt;
    return std::vector<ipc::IpcCommand>{std::move(*reply)};
  };
  hooks.eval_in_tab = [&](const ipc::IpcEvent::BrowserEvalScript&) { calls.push_back("eval"); };
  hooks.window_control = [&](const std::string&) { calls.push_back("window"); };
  hooks.notify_user = [&](const std::string&, const std::string&, const std::optional<std::string>&) {
    calls.push_back("notify");
  };
  hooks.sidepanel_ready = [&](std::uint16_t) { calls.push_back("ready"); };

  auto oversized = [](ipc::IpcEvent event, std::string_view key) {
    event.oversized = ipc::IpcEvent::OversizedField{key, ipc::field_limit(key)};
    return event;
  };
  auto [events, receiver] = make_channel<ipc::IpcEvent>(8);
  ASSERT_TRUE(events.try_send(oversized(ipc::IpcEvent::BrowserEvalScript{"r1", "", "1"}, "tabId")));
  ASSERT_TRUE(events.try_send(oversized(ipc::IpcEvent::WindowControl{""}, "action")));
  ASSERT_TRUE(events.try_send(oversized(ipc::IpcEvent::NotifyUser{"t", "", std::nullopt}, "body")));
  ASSERT_TRUE(events.try_send(oversized(ipc::IpcEvent::Ready{4000, 4001, std::nullopt, std::nullopt}, "dataDir")));
  // The same events within their bounds are acted on.
  ASSERT_TRUE(events.try_send(ipc::IpcEvent::WindowControl{"float"}));
  ASSERT_TRUE(events.try_send(ipc::IpcEvent::BrowserEvalScript{"r2", "5", "1"}));
  events = {};
  sidecar::RelayTiming timing;
  timing.status_period = 1h;
  EXPECT_FALSE(sidecar::drive_sidecar_events(hooks, std::move(receiver), shared, timing));

  EXPECT_EQ(calls, (std::vector<std::string>{"browser", "browser", "browser", "browser", "browser", "window",
                                             "browser", "eval"}));
  for (const char* line : {"WARN velmor_lib: Refused a BROWSER_EVAL_SCRIPT event from the sidecar: field `tabId` is "
                           "longer than 64 bytes",
                           "WARN velmor_lib: Refused a WINDOW_CONTROL event from the sidecar: field `action` is "
                           "longer than 1 KiB",
                           "WARN velmor_lib: Refused a NOTIFY_USER event from the sidecar: field `body` is longer "
                           "than 64 KiB",
                           "WARN velmor_lib: Refused a READY event from the sidecar: field `dataDir` is longer than "
                           "4 KiB"}) {
    EXPECT_EQ(logs.count(line), 1u) << line << "\n" << logs.all();
  }
  // Only the tab request had an answer to send (no relay runs here).
  EXPECT_EQ(logs.count("Failed to send a built-in browser reply to the sidecar"), 1u) << logs.all();
  std::lock_guard lock(shared->state_mutex);
  EXPECT_NE(shared->state.port, 4000);
}

}  // namespace
}  // namespace velmor::browser
