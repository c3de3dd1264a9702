#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/task.hpp"
#include "browser/browser.hpp"
#include "browser/tab_eval.hpp"
#include "log/log.hpp"
#include "shell/application.hpp"
#include "shell/dispatch.hpp"

namespace velmor::browser {
namespace {

// One evaluation with its reply: the callback runs on the main thread and
// hands the text over once; a text that comes after the wait is dropped.
EvalAnswer evaluate_and_wait(Browser& browser, const std::string& label, const std::string& script) {
  struct Slot {
    std::mutex mutex;
    std::optional<std::promise<EvalAnswer>> promise;
    void give(EvalAnswer answer) {
      std::lock_guard lock(mutex);
      if (!promise) return;
      promise->set_value(std::move(answer));
      promise.reset();
    }
  };
  auto slot = std::make_shared<Slot>();
  slot->promise.emplace();
  auto answer = slot->promise->get_future();
  shell::post([&browser, label, script, slot] {
    shell::WebviewWindow* window = browser.app().webview_window(label);
    if (window == nullptr) {
      slot->give(EvalAnswer{false, std::nullopt});
      return;
    }
    window->eval_with_result(script, [slot](Result<std::string> reply) {
      // A script that does not even parse answers the engine's message,
      // which the start check reports as what the page completed with.
      slot->give(EvalAnswer{true, reply ? *reply : reply.error().text()});
    });
  });
  if (answer.wait_for(kEvalReplyWait) != std::future_status::ready) return EvalAnswer{true, std::nullopt};
  return answer.get();
}

}  // namespace

void run_tab_eval(const std::shared_ptr<Browser>& browser, ipc::IpcEvent::BrowserEvalScript request) {
  auto started = spawn_task(
      [browser, request = std::move(request)] {
        const std::string label = tab_label(request.tab_id);
        EvalOps ops;
        ops.evaluate = [&](const std::string& script) { return evaluate_and_wait(*browser, label, script); };
        ops.evaluate_without_reply = [&](const std::string& script) {
          shell::post([b = browser, label, script] {
            if (auto* window = b->app().webview_window(label)) (void)window->eval(script);
          });
        };
        ops.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
        ops.now = [] { return std::chrono::steady_clock::now(); };
        Outcome outcome = run_eval(ops, eval_key(), request.script);
        if (outcome.error) {
          log::warn(log::kApp, fmt::format("Built-in browser script failed: {}", *outcome.error),
                    {log::field("tab_id", request.tab_id), log::field("request_id", request.request_id)});
        }
        sidecar::send_to_sidecar(browser->relay(), outcome_reply(request.request_id, request.tab_id, std::move(outcome)));
      },
      "tab-eval");
  if (!started) log::error(log::kApp, "Failed to start a built-in browser script: " + started.error().text());
}

}  // namespace velmor::browser
