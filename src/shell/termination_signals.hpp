// The signals that ask the program to end (SIGINT, SIGTERM, SIGHUP) are
// blocked in every thread (why blocked rather than handled:
// base/signal_mask.hpp) and taken by one thread of their own, which waits for
// them from the top of main on.
//
// Until the main loop takes them over, a signal ends the process at once
// with the status a requested end gives (0): start-up may hang where nothing
// else could read a signal (the session bus, the display, a desktop tool the
// set-up waits for, a running instance that does not answer a second launch),
// and no relay is running yet to be stopped. Once the main loop takes them
// over, a signal is handed to it, so that the relay is stopped first.
#pragma once

#include <chrono>
#include <functional>

namespace velmor::shell {

// Starts the signal thread. Called first thing in main, while the process
// has one thread; the signals are already blocked. When the thread cannot be
// started the signals are unblocked in the calling thread instead, so that
// their default action still ends the program (without stopping a relay).
void start_termination_signal_thread();

// A signal that has waited this long for the main loop means the loop hangs.
inline constexpr std::chrono::milliseconds kHungLoopAfter{5000};

// Hands the signals to the main loop until destroyed: `on_signal` runs on the
// main thread with the signal's number. A repeat while the first signal
// still waits for the main loop is ignored for `hung_after` (signals come in
// pairs: a closed terminal, a service manager, a second Ctrl-C); a repeat
// after that (a loop that hangs) ends the process at once, and so does a
// signal once the loop has ended. Destroying the watch gives the signals back
// to the signal thread, which ends the process on the next one.
class TerminationSignalWatch {
 public:
  explicit TerminationSignalWatch(std::function<void(int)> on_signal,
                                  std::chrono::milliseconds hung_after = kHungLoopAfter);
  ~TerminationSignalWatch();
  // From now on signals are logged and ignored, until the watch is
  // destroyed: for the last, bounded steps after the loop has ended (the
  // final state-file write), which a signal must not cut short.
  void hold();
  TerminationSignalWatch(const TerminationSignalWatch&) = delete;
  TerminationSignalWatch& operator=(const TerminationSignalWatch&) = delete;
};

// For the end of the main loop: holds the signals (when the loop took them
// over, `watch` not null), then closes the loop to work handed over to it.
// In this order, because a signal that came between the two would find the
// loop closed and end the process at once, without the last state write.
// `between` runs between the two steps (tests send a signal there).
void end_main_loop(TerminationSignalWatch* watch, const std::function<void()>& between = {});

// For the very end of the program, once the last state write is done: from
// now on a signal ends the process at once, with a fixed line on standard
// error instead of a log line, as static destruction may already have taken
// the logger.
void release_termination_signals();

}  // namespace velmor::shell
