#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/task.hpp"
#include "browser/browser.hpp"
#include "browser/tab_eval.hpp"
#include "log/log.hpp"
#include "shell/application.hpp"
#include "shell/dispatch.hpp"

namespace velmor::browser {

// One thread drives every evaluation of every tab: it submits the start,
// poll and forget scripts to the main thread and reads the replies that the
// main thread hands back. A run has at most one poll out at a time, and a
// reply is read whenever it comes, so a large result crosses to the host
// once; the number of runs is bounded, so the thread's round of work is too.
class EvalPoller {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kEvalAnswerRetry{20};

  explicit EvalPoller(std::weak_ptr<Browser> browser) : shared_(std::make_shared<Shared>()) {
    shared_->browser = std::move(browser);
  }
  ~EvalPoller() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stopping = true;
    }
    shared_->wake.notify_all();
  }
  EvalPoller(const EvalPoller&) = delete;
  EvalPoller& operator=(const EvalPoller&) = delete;

  Status start() {
    return spawn_task([shared = shared_] { loop(shared); }, "tab-eval");
  }

  // Takes the request when the limits allow it; else the refusal's text.
  std::optional<std::string> submit(ipc::IpcEvent::BrowserEvalScript request) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->stopping) return "The built-in browser is shutting down";
      if (auto refused = shared_->slots.take(request.tab_id)) return refused;
      shared_->inbox.push_back(Message{Message::Kind::Request, 0, {}, std::move(request)});
    }
    shared_->wake.notify_all();
    return std::nullopt;
  }

 private:
  struct Message {
    enum class Kind { Request, Started, Polled, Closed } kind;
    std::uint64_t run = 0;
    EvalAnswer answer;
    ipc::IpcEvent::BrowserEvalScript request;  // Request only
  };

  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::deque<Message> inbox;
    // Given back from the report sender's thread once an answer has left.
    EvalSlots slots;
    std::weak_ptr<Browser> browser;

    void put(Message message) {
      {
        std::lock_guard lock(mutex);
        inbox.push_back(std::move(message));
      }
      wake.notify_all();
    }
  };

  struct Run {
    ipc::IpcEvent::BrowserEvalScript request;
    std::string label;
    EvalRun eval;
    bool out = true;                 // an evaluation of this run is out
    bool polling = false;            // the start has been answered (or given up on)
    Clock::time_point sent_at;       // when the evaluation that is out was submitted
    Clock::time_point waited_until;  // the end of the last 5 s wait counted as no reply
    Clock::time_point next_poll;
    std::optional<ipc::IpcCommand> answer;  // made once the run is done, until it is handed over
  };

  // Submits `script` to the tab's web view on the main thread; the reply (or
  // its absence) comes back to the poller as a message of `kind`.
  static void submit_eval(const std::shared_ptr<Shared>& shared, std::uint64_t id, const std::string& label,
                          const std::string& script, Message::Kind kind) {
    auto browser = shared->browser.lock();
    const bool posted = browser && shell::post([shared, browser, id, label, script, kind] {
      shell::WebviewWindow* window = browser->app().webview_window(label);
      if (window == nullptr) {
        shared->put(Message{kind, id, EvalAnswer{false, std::nullopt}, {}});
        return;
      }
      // A poll's reply is the page's own text (eval_with_text): a settled
      // value in it is never escaped on the main thread.
      auto on_reply = [shared, browser, id, label, kind](Result<std::string> reply) {
        if (reply) {
          shared->put(Message{kind, id, EvalAnswer{true, std::move(*reply)}, {}});
          return;
        }
        if (kind == Message::Kind::Started) {
          // A script that does not even parse answers the engine's message,
          // which the start check reports as what the page completed with;
          // but a start whose tab was closing under it is the closing. The
          // look is taken once the main loop has finished what it was
          // doing, which may be that very closing.
          const bool posted = shell::post([shared, browser, id, label, text = reply.error().text()]() mutable {
            if (browser->app().webview_window(label) == nullptr) {
              shared->put(Message{Message::Kind::Closed, id, {}, {}});
            } else {
              shared->put(Message{Message::Kind::Started, id, EvalAnswer{true, std::move(text)}, {}});
            }
          });
          if (!posted) shared->put(Message{Message::Kind::Closed, id, {}, {}});
          return;
        }
        // A poll that the engine could not answer: the view is going away or
        // the page is between documents. The next poll finds out which.
        shared->put(Message{kind, id, EvalAnswer{true, std::nullopt}, {}});
      };
      auto submitted = kind == Message::Kind::Polled ? window->eval_with_text(script, std::move(on_reply))
                                                     : window->eval_with_result(script, std::move(on_reply));
      if (!submitted) {
        log::warn(log::kApp, fmt::format("Built-in browser eval was refused by the webview: {}", submitted.error().text()));
        shared->put(Message{kind, id, EvalAnswer{true, std::nullopt}, {}});
      }
    });
    // Without the main loop (the program is ending) no window is left.
    if (!posted) shared->put(Message{kind, id, EvalAnswer{false, std::nullopt}, {}});
  }

  static void forget(const std::shared_ptr<Shared>& shared, const std::string& label, std::string script) {
    auto browser = shared->browser.lock();
    if (!browser) return;
    (void)shell::post([browser, label, script = std::move(script)] {
      if (auto* window = browser->app().webview_window(label)) (void)window->eval(script);
    });
  }

  // Whether the tab's window is still there; a poll that stays out longer
  // than its wait may never come back once the view is gone.
  static void probe(const std::shared_ptr<Shared>& shared, std::uint64_t id, const std::string& label) {
    auto browser = shared->browser.lock();
    if (!browser) return;
    (void)shell::post([shared, browser, id, label] {
      if (browser->app().webview_window(label) == nullptr) shared->put(Message{Message::Kind::Closed, id, {}, {}});
    });
  }

  // The run's answer, made once it is done (the failure logged then).
  static void make_answer(Run& run) {
    Outcome outcome = run.eval.take_outcome();
    if (outcome.error) {
      // The message is the page's, the ids the relay's: each clipped.
      log::warn(log::kApp, fmt::format("Built-in browser script failed: {}", log::clip_for_log(*outcome.error)),
                {log::field("tab_id", log::clip_for_log(run.request.tab_id)),
                 log::field("request_id", log::clip_for_log(run.request.request_id))});
    }
    run.answer = outcome_reply(run.request.request_id, run.request.tab_id, std::move(outcome));
  }

  // Hands the run's answer to the browser's sender, which writes it to the
  // relay off this thread, so a relay slow to read never holds up the other
  // runs. The run keeps its place until the relay's writer has the answer;
  // false while the sender's queue is full: the run stays, and its answer is
  // handed over on a later round.
  static bool deliver(const std::shared_ptr<Shared>& shared, Run& run) {
    auto give_back = [shared, tab_id = run.request.tab_id] { shared->slots.give_back(tab_id); };
    auto browser = shared->browser.lock();
    if (!browser) {
      log::error(log::kApp, "Failed to send a built-in browser reply to the sidecar: the built-in browser is gone");
      give_back();
      return true;
    }
    return browser->hand_over_answer(run.answer, std::move(give_back));
  }

  static void loop(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
};

void EvalPoller::loop(const std::shared_ptr<Shared>& shared) {
  std::map<std::uint64_t, Run> runs;
  std::uint64_t next_id = 1;
  while (true) {
    std::deque<Message> messages;
    {
      std::unique_lock lock(shared->mutex);
      auto due = Clock::time_point::max();
      for (const auto& [id, run] : runs) {
        if (run.eval.done()) {
          due = std::min(due, Clock::now() + kEvalAnswerRetry);  // an answer waits for room in the queue
        } else {
          due = std::min(due, run.out ? std::max(run.sent_at, run.waited_until) + kEvalReplyWait : run.next_poll);
        }
      }
      shared->wake.wait_until(lock, due, [&] { return shared->stopping || !shared->inbox.empty(); });
      if (shared->stopping) return;
      messages.swap(shared->inbox);
    }
    const auto now = Clock::now();
    for (auto& message : messages) {
      if (message.kind == Message::Kind::Request) {
        const std::uint64_t id = next_id++;
        const std::string label = tab_label(message.request.tab_id);
        EvalRun eval(eval_key(), message.request.script);
        auto [it, _] = runs.emplace(id, Run{std::move(message.request), label, std::move(eval), true, false, now, now, now});
        submit_eval(shared, id, label, it->second.eval.start_script(), Message::Kind::Started);
        continue;
      }
      auto it = runs.find(message.run);
      if (it == runs.end()) continue;  // a late reply to a run already answered
      Run& run = it->second;
      switch (message.kind) {
        case Message::Kind::Started:
          if (run.polling) continue;  // the start was given up on; its late reply changes nothing
          run.eval.on_start(message.answer, now);
          run.out = false;
          run.polling = true;
          run.next_poll = now;
          break;
        case Message::Kind::Polled:
          run.eval.on_poll(std::move(message.answer), now);
          run.out = false;
          run.next_poll = now + kEvalPollPause;
          break;
        case Message::Kind::Closed:
          run.eval.on_closed();
          break;
        case Message::Kind::Request:
          break;
      }
    }
    // Waits that ran out count as absent replies; polls that are due go out.
    for (auto& [id, run] : runs) {
      if (run.eval.done()) continue;
      if (run.out && now >= std::max(run.sent_at, run.waited_until) + kEvalReplyWait) {
        run.waited_until = now;
        if (!run.polling) {
          // No start reply in time: the run goes on without a document id.
          run.eval.on_start(EvalAnswer{true, std::nullopt}, now);
          run.out = false;
          run.polling = true;
          run.next_poll = now;
        } else {
          // The poll stays out and its reply will still be read; until then
          // the time goes on counting, and the window must still be there.
          run.eval.on_poll(EvalAnswer{true, std::nullopt}, now);
          probe(shared, id, run.label);
        }
      }
      if (!run.eval.done() && !run.out && now >= run.next_poll) {
        run.out = true;
        run.sent_at = now;
        run.waited_until = now;
        submit_eval(shared, id, run.label, run.eval.poll_script(), Message::Kind::Polled);
      }
    }
    for (auto it = runs.begin(); it != runs.end();) {
      if (!it->second.eval.done()) {
        ++it;
        continue;
      }
      Run& run = it->second;
      if (!run.answer) {
        if (run.eval.forgets()) forget(shared, run.label, run.eval.forget_script());
        make_answer(run);
      }
      // Never waits for room: a run whose answer finds the queue full stays
      // until a later round.
      if (deliver(shared, run)) {
        it = runs.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void run_tab_eval(const std::shared_ptr<Browser>& browser, ipc::IpcEvent::BrowserEvalScript request) {
  EvalPoller* poller = browser->eval_poller();
  std::optional<std::string> refused =
      poller ? poller->submit(request) : std::optional<std::string>("The script runner could not be started");
  if (!refused) return;
  log::warn(log::kApp, fmt::format("Built-in browser script failed: {}", *refused),
            {log::field("tab_id", log::clip_for_log(request.tab_id)), log::field("request_id", log::clip_for_log(request.request_id))});
  // Answered from the relay's own event loop, in order, like the tab
  // commands: a burst of refusals cannot overflow a queue.
  sidecar::send_to_sidecar(browser->relay(),
                           outcome_reply(request.request_id, request.tab_id, Outcome::failure(std::move(*refused))));
}

EvalPoller* Browser::eval_poller() {
  std::call_once(eval_poller_once_, [this] {
    auto poller = std::shared_ptr<EvalPoller>(new EvalPoller(weak_from_this()));
    auto started = poller->start();
    if (!started) {
      log::error(log::kApp, "Failed to start a built-in browser script: " + started.error().text());
      return;
    }
    eval_poller_ = std::move(poller);
  });
  return eval_poller_.get();
}

}  // namespace velmor::browser
