#include "shell/termination_signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/signal_mask.hpp"
#include "log/log.hpp"
#include "shell/dispatch.hpp"

namespace velmor::shell {
namespace {

// Who takes a signal: nobody (the signal thread ends the process) or the main
// loop. A process-wide slot, never destroyed: the signal thread may still be
// reading it while the process exits.
struct SignalTaker {
  std::mutex mutex;
  std::function<void(int)> take;
  // Given back for good at the end of the program: the logger and the other
  // static objects may be gone by the time a signal comes.
  bool released = false;
};

SignalTaker& taker() {
  static auto* slot = new SignalTaker;
  return *slot;
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return std::to_string(signal);
  }
}

// No destructors, no exit handlers: other threads are in the middle of
// start-up (or of GTK) and must not see the process torn down under them.
// A relay that was being spawned meanwhile ends with its parent (it is
// started with a parent-death signal).
[[noreturn]] void end_now(int signal) {
  log::info(log::kApp, "Ending on a termination signal that the main loop does not take",
            {log::display("signal", signal_name(signal))});
  ::_exit(0);
}

// Once the program has given the signals back for good, `run` returns and
// the static objects are destroyed while the signal thread still runs: no
// logger, no formatting, only a fixed text and a system call.
[[noreturn]] void end_quietly() {
  static constexpr char kText[] = "Ending at once on a termination signal that came while the program was ending\n";
  (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
  ::_exit(0);
}

void* wait_for_signals(void*) {
  pthread_setname_np(pthread_self(), "velmor-signals");
  const sigset_t set = termination_signal_set();
  for (;;) {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0) continue;
    std::function<void(int)> take;
    bool released = false;
    {
      std::lock_guard lock(taker().mutex);
      take = taker().take;
      released = taker().released;
    }
    if (released) end_quietly();
    if (!take) end_now(signal);
    take(signal);
  }
  return nullptr;
}

}  // namespace

void start_termination_signal_thread() {
  block_termination_signals();
  pthread_t thread;
  if (const int rc = pthread_create(&thread, nullptr, wait_for_signals, nullptr); rc != 0) {
    const sigset_t set = termination_signal_set();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    log::error(log::kApp, fmt::format("Cannot watch for termination signals: {}", std::strerror(rc)));
    return;
  }
  pthread_detach(thread);
}

TerminationSignalWatch::TerminationSignalWatch(std::function<void(int)> on_signal, std::chrono::milliseconds hung_after) {
  // When the signal that waits for the main loop was taken (steady-clock
  // ticks), 0 while none waits.
  auto waiting_since = std::make_shared<std::atomic<std::int64_t>>(0);
  std::lock_guard lock(taker().mutex);
  taker().take = [on_signal = std::move(on_signal), waiting_since, hung_after](int signal) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t since = 0;
    if (!waiting_since->compare_exchange_strong(since, now)) {
      // Signals come in pairs (a closed terminal sends SIGHUP to the program
      // and its shell forwards one more; a service manager follows SIGTERM
      // with SIGHUP; a second Ctrl-C): a repeat soon after the first waits
      // with it, so that the relay is still stopped. Only a loop that has not
      // run the first for a while is taken to hang.
      if (std::chrono::steady_clock::duration(now - since) < hung_after) {
        log::info(log::kApp, "Termination signal repeated while the first waits for the main loop",
                  {log::display("signal", signal_name(signal))});
        return;
      }
      end_now(signal);
    }
    const bool queued = post([on_signal, waiting_since, signal] {
      waiting_since->store(0);
      on_signal(signal);
    });
    if (!queued) end_now(signal);
  };
}

void TerminationSignalWatch::hold() {
  std::lock_guard lock(taker().mutex);
  taker().take = [](int signal) {
    log::info(log::kApp, "Termination signal held until the last changes are saved",
              {log::display("signal", signal_name(signal))});
  };
}

TerminationSignalWatch::~TerminationSignalWatch() {
  std::lock_guard lock(taker().mutex);
  taker().take = nullptr;
}

void end_main_loop(TerminationSignalWatch* watch, const std::function<void()>& between) {
  if (watch != nullptr) watch->hold();
  if (between) between();
  close_main_loop();
}

void release_termination_signals() {
  std::lock_guard lock(taker().mutex);
  taker().take = nullptr;
  taker().released = true;
}

}  // namespace velmor::shell
