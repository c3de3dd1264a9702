#include "base/signal_mask.hpp"

#include <pthread.h>

namespace velmor {

sigset_t termination_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void block_termination_signals() {
  const sigset_t set = termination_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void clear_signal_mask_in_child(void*) {
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

void discard_pending_termination_signals() {
  // Setting a signal's action to SIG_IGN discards it if it is pending; the
  // old action goes straight back.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    if (::sigaction(sig, &ignore, &before) == 0) ::sigaction(sig, &before, nullptr);
  }
}

}  // namespace velmor
