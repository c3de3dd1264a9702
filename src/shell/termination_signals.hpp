// Reads the signals that ask the program to end from a signal fd on the main
// loop (why they are blocked rather than handled: base/signal_mask.hpp).
#pragma once

#include <functional>

namespace velmor::shell {

// Watches for SIGINT, SIGTERM and SIGHUP on the main context until destroyed;
// `on_signal` runs on the main thread with the signal's number. A signal that
// arrived before the watch existed is delivered as soon as the main loop
// runs. Blocks the signals in the calling thread too, in case the process did
// not at its start.
class TerminationSignalWatch {
 public:
  explicit TerminationSignalWatch(std::function<void(int)> on_signal);
  ~TerminationSignalWatch();
  TerminationSignalWatch(const TerminationSignalWatch&) = delete;
  TerminationSignalWatch& operator=(const TerminationSignalWatch&) = delete;

 private:
  std::function<void(int)> on_signal_;
  int fd_ = -1;
  unsigned source_ = 0;
};

}  // namespace velmor::shell
