#include "browser/tab_eval_runner.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/task.hpp"
#include "browser/browser.hpp"
#include "browser/tab_log.hpp"
#include "log/log.hpp"
#include "shell/application.hpp"
#include "shell/dispatch.hpp"

namespace velmor::browser {

std::optional<std::string> EvalSlots::take(const std::string& tab_id) {
  std::lock_guard lock(mutex_);
  auto it = per_tab_.find(tab_id);
  const std::size_t in_tab = it == per_tab_.end() ? 0 : it->second;
  if (in_tab >= kEvalRunsPerTab) {
    return fmt::format("Too many scripts are running in this tab (the limit is {})", kEvalRunsPerTab);
  }
  if (in_all_ >= kEvalRunsInAll) {
    return fmt::format("Too many scripts are running in the built-in browser (the limit is {})", kEvalRunsInAll);
  }
  ++per_tab_[tab_id];
  ++in_all_;
  return std::nullopt;
}

void EvalSlots::give_back(const std::string& tab_id, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  bytes_ -= std::min(bytes_, bytes);
  auto it = per_tab_.find(tab_id);
  if (it == per_tab_.end()) return;
  if (--it->second == 0) per_tab_.erase(it);
  --in_all_;
}

bool EvalSlots::take_bytes(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes_ != 0 && bytes > kEvalBytesHeld - std::min(bytes_, kEvalBytesHeld)) return false;
  bytes_ += bytes;
  return true;
}

void EvalSlots::hold_bytes(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  bytes_ += bytes;
}

void EvalSlots::give_back_bytes(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  bytes_ -= std::min(bytes_, bytes);
}

std::size_t EvalSlots::bytes_held() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void log_eval_failure(const ipc::IpcEvent::BrowserEvalScript& request, std::string_view message) {
  // The message is the page's, the ids the relay's: each clipped.
  log::warn(log::kApp, fmt::format("Built-in browser script failed: {}", log::clip_for_log(message)),
            {log::field("tab_id", log::clip_for_log(request.tab_id)), log::field("request_id", log::clip_for_log(request.request_id))});
}

namespace {

std::size_t outcome_bytes(const Outcome& outcome) {
  return (outcome.result ? outcome.result->size() : 0) + (outcome.error ? outcome.error->size() : 0);
}

}  // namespace

void EvalLoop::on_request(ipc::IpcEvent::BrowserEvalScript request, Clock::time_point now) {
  const std::uint64_t id = next_id_++;
  std::string label = tab_label(request.tab_id);
  EvalRun eval(ops_.new_key(), request.script);
  auto [it, _] = runs_.emplace(id, Run{std::move(request), std::move(label), std::move(eval), true, false, now, now, now});
  ops_.evaluate(id, it->second.label, it->second.eval.start_script(), EvalLoopOps::Call::Start);
}

void EvalLoop::on_started(std::uint64_t id, EvalAnswer answer, Clock::time_point now) {
  auto it = runs_.find(id);
  if (it == runs_.end()) return;  // a late reply to a run already answered
  Run& run = it->second;
  if (run.polling) return;  // the start was given up on; its late reply changes nothing
  run.eval.on_start(answer, now);
  run.out = false;
  run.polling = true;
  run.next_poll = now;
  account(run);
}

void EvalLoop::on_polled(std::uint64_t id, EvalAnswer answer, Clock::time_point now) {
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  Run& run = it->second;
  // A slice came and more follow: the next is asked for at once, in the
  // room taken for the whole result, and before this one is checked and
  // kept, so that the page makes it meanwhile (taking in a slice took the
  // host up to a tenth of the time the next took to come).
  const auto ahead = run.granted ? run.eval.next_slice(answer) : std::nullopt;
  if (ahead) send_poll(id, run, now, ahead);
  run.eval.on_poll(std::move(answer), now);
  run.out = ahead && !run.eval.done();
  close_open(run);
  run.next_poll = now + kEvalPollPause;
  account(run);
  if (run.eval.done()) return;
  if (run.eval.reading()) {
    if (!run.out) run.next_poll = now;
    return;
  }
  // The reply is in: the room its poll took is free again, and a result
  // that was larger waits in its page for room of its own.
  slots_->give_back_bytes(run.room);
  run.room = 0;
  run.granted = false;
  if (run.eval.held()) waiting_room_.push_back(id);
}

void EvalLoop::on_closed(std::uint64_t id) {
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  it->second.eval.on_closed();
  account(it->second);
}

void EvalLoop::account(Run& run) {
  if (!run.eval.done() || run.counted) return;
  run.counted = true;
  const Outcome& outcome = run.eval.outcome();
  // The answer holds its bytes until the relay's writer has it; the room a
  // poll of it took was for those very bytes.
  run.bytes = outcome_bytes(outcome);
  slots_->hold_bytes(run.bytes);
  slots_->give_back_bytes(run.room);
  run.room = 0;
  // Done while its poll was out (closed, or out of time): the poll's late
  // reply is never read.
  close_open(run);
}

void EvalLoop::close_open(Run& run) {
  if (!run.open) return;
  run.open = false;
  open_out_ = false;
}

bool EvalLoop::reading() const {
  return std::ranges::any_of(runs_, [](const auto& entry) { return entry.second.granted && !entry.second.eval.done(); });
}

std::size_t EvalLoop::poll_room(Run& run) {
  // No room while a held result waits, which would never find room between
  // the polls otherwise.
  if (!waiting_room_.empty()) return 0;
  if (!open_out_ && !reading() && slots_->take_bytes(kEvalOpenRoom)) {
    run.open = true;
    open_out_ = true;
    return kEvalOpenRoom;
  }
  return slots_->take_bytes(kEvalQuickRoom) ? kEvalQuickRoom : 0;
}

void EvalLoop::send_poll(std::uint64_t id, Run& run, Clock::time_point now, std::optional<std::size_t> from) {
  if (!run.granted) run.room = poll_room(run);
  run.out = true;
  run.sent_at = now;
  run.waited_until = now;
  ops_.evaluate(id, run.label, from ? run.eval.poll_script(run.room, *from) : run.eval.poll_script(run.room),
                EvalLoopOps::Call::Poll);
}

void EvalLoop::advance(Clock::time_point now) {
  // Waits that ran out count as absent replies.
  for (auto& [id, run] : runs_) {
    if (run.eval.done() || !run.out || now < std::max(run.sent_at, run.waited_until) + kEvalReplyWait) continue;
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
      ops_.probe(id, run.label);
    }
    account(run);
  }
  // Held results get their room in the order they were found, one read at
  // a time. Each comes in slices, so no callback on the main thread turns
  // more than a slice into text. Reading three at once was only a little
  // faster (the relay's reading paces the answers), and the host's peak
  // grew more with it (see the notes on the browser in architecture.md).
  const bool read_out = reading();
  while (!read_out && !waiting_room_.empty()) {
    auto it = runs_.find(waiting_room_.front());
    if (it == runs_.end() || it->second.eval.done() || !it->second.eval.held() || it->second.out) {
      waiting_room_.pop_front();
      continue;
    }
    const std::size_t size = *it->second.eval.held();
    if (!slots_->take_bytes(size)) break;
    it->second.room = size;
    it->second.granted = true;
    // Settled already: read at once, not after the pause meant for scripts
    // still running (a 1 MiB result took four times a direct evaluation
    // waiting for it).
    it->second.next_poll = std::min(it->second.next_poll, now);
    waiting_room_.pop_front();
    break;
  }
  // Polls that are due go out.
  for (auto& [id, run] : runs_) {
    if (run.eval.done() || run.out || now < run.next_poll) continue;
    if (run.eval.held() && !run.granted) continue;
    send_poll(id, run, now);
  }
  for (auto it = runs_.begin(); it != runs_.end();) {
    Run& run = it->second;
    if (!run.eval.done()) {
      ++it;
      continue;
    }
    if (!run.answer) {
      if (run.eval.forgets()) ops_.evaluate_without_reply(run.label, run.eval.forget_script());
      Outcome outcome = run.eval.take_outcome();
      if (outcome.error) log_eval_failure(run.request, *outcome.error);
      run.answer = outcome_reply(run.request.request_id, run.request.tab_id, std::move(outcome));
    }
    // Never waits for room: an answer that finds the writer's queue full
    // stays until a later round. Its place and bytes come free once the
    // relay's writer has it.
    auto sent = [slots = slots_, tab_id = run.request.tab_id, bytes = run.bytes] { slots->give_back(tab_id, bytes); };
    if (ops_.hand_over(run.answer, std::move(sent))) {
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

EvalLoop::Clock::time_point EvalLoop::due(Clock::time_point now) const {
  auto due = Clock::time_point::max();
  for (const auto& [id, run] : runs_) {
    if (run.eval.done() || (run.eval.held() && !run.granted && !run.out)) {
      due = std::min(due, now + kRetry);  // an answer waits for the queue, a result for room
    } else {
      due = std::min(due, run.out ? std::max(run.sent_at, run.waited_until) + kEvalReplyWait : run.next_poll);
    }
  }
  return due;
}

// One thread drives every evaluation of every tab through an EvalLoop: it
// submits the start, poll and forget scripts to the main thread and feeds
// the loop the replies that the main thread hands back. A reply is read
// whenever it comes, so a large result crosses to the host once; the number
// of runs is bounded, so the thread's round of work is too.
class EvalPoller {
 public:
  using Clock = std::chrono::steady_clock;

  EvalPoller(std::weak_ptr<Browser> browser, sidecar::RelayOutbox outbox) : shared_(std::make_shared<Shared>()) {
    shared_->browser = std::move(browser);
    shared_->outbox = std::move(outbox);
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

  // Takes the request (moved from) when the limits allow it; else the
  // refusal's text, and the request is left as it was for the answer.
  std::optional<std::string> submit(ipc::IpcEvent::BrowserEvalScript& request) {
    {
      std::lock_guard lock(shared_->mutex);
      if (auto refused = shared_->slots->take(request.tab_id)) return refused;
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
    // Given back from the relay's stdin writer once an answer is in its pipe.
    std::shared_ptr<EvalSlots> slots = std::make_shared<EvalSlots>();
    std::weak_ptr<Browser> browser;
    sidecar::RelayOutbox outbox;

    void put(Message message) {
      {
        std::lock_guard lock(mutex);
        inbox.push_back(std::move(message));
      }
      wake.notify_all();
    }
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

  static EvalLoopOps ops(const std::shared_ptr<Shared>& shared) {
    EvalLoopOps ops;
    ops.evaluate = [shared](std::uint64_t id, const std::string& label, const std::string& script, EvalLoopOps::Call call) {
      submit_eval(shared, id, label, script, call == EvalLoopOps::Call::Start ? Message::Kind::Started : Message::Kind::Polled);
    };
    ops.evaluate_without_reply = [shared](const std::string& label, const std::string& script) {
      forget(shared, label, script);
    };
    ops.probe = [shared](std::uint64_t id, const std::string& label) { probe(shared, id, label); };
    // The answer queues for the relay without a wait, and its bytes stay
    // counted in the results' room (not in the queue's bound) until the
    // relay's writer has put it in the pipe: a relay slow to read never holds
    // up the other runs, and nothing is dropped for its pace.
    ops.hand_over = [shared](std::optional<ipc::IpcCommand>& answer, std::function<void()> sent) {
      if (!answer) return true;
      ipc::IpcCommand command = std::move(*answer);
      answer.reset();
      if (auto queued = shared->outbox.send(std::move(command), std::move(sent), sidecar::Room::Reserved);
          !queued && !queued.error().said()) {
        log::error(log::kApp, "Failed to send a built-in browser reply to the sidecar: " + queued.error().text());
      }
      return true;
    };
    ops.new_key = [] { return eval_key(); };
    return ops;
  }

  static void loop(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
};

void EvalPoller::loop(const std::shared_ptr<Shared>& shared) {
  EvalLoop runs(shared->slots, ops(shared));
  while (true) {
    std::deque<Message> messages;
    {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait_until(lock, runs.due(Clock::now()), [&] { return shared->stopping || !shared->inbox.empty(); });
      if (shared->stopping) return;
      messages.swap(shared->inbox);
    }
    const auto now = Clock::now();
    for (auto& message : messages) {
      switch (message.kind) {
        case Message::Kind::Request: runs.on_request(std::move(message.request), now); break;
        case Message::Kind::Started: runs.on_started(message.run, std::move(message.answer), now); break;
        case Message::Kind::Polled: runs.on_polled(message.run, std::move(message.answer), now); break;
        case Message::Kind::Closed: runs.on_closed(message.run); break;
      }
    }
    runs.advance(now);
  }
}

void run_tab_eval(const std::shared_ptr<Browser>& browser, ipc::IpcEvent::BrowserEvalScript request) {
  EvalPoller* poller = browser->eval_poller();
  std::optional<std::string> refused =
      poller ? poller->submit(request) : std::optional<std::string>("The script runner could not be started");
  if (!refused) return;
  log_eval_failure(request, *refused);
  // Answered from the relay's own event loop, in order, like the tab
  // commands: a burst of refusals cannot overflow a queue.
  sidecar::send_to_sidecar(browser->relay(),
                           outcome_reply(request.request_id, request.tab_id, Outcome::failure(std::move(*refused))));
}

EvalPoller* Browser::eval_poller() {
  std::call_once(eval_poller_once_, [this] {
    auto poller = std::shared_ptr<EvalPoller>(new EvalPoller(weak_from_this(), relay_->manager.outbox()));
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
