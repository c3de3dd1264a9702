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

}  // namespace
}  // namespace velmor::browser
