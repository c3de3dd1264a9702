#include "base/signal_mask.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmor {
namespace {

// Each case runs in a forked child, since it makes signals pending in the
// process that runs it.
int status_of_child_that(void (*body)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(DiscardPendingTerminationSignals, APendingSignalIsGoneAndTheDefaultActionStays) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    static int current;
    current = sig;
    // Without the discard, the pending signal ends the child as soon as it is unblocked.
    const int discarded = status_of_child_that(+[] {
      block_termination_signals();
      ::raise(current);
      discard_pending_termination_signals();
      clear_signal_mask_in_child();
    });
    EXPECT_TRUE(WIFEXITED(discarded) && WEXITSTATUS(discarded) == 0) << "signal " << sig;
    // A signal that comes afterwards still has its default action.
    const int later = status_of_child_that(+[] {
      block_termination_signals();
      discard_pending_termination_signals();
      clear_signal_mask_in_child();
      ::raise(current);
    });
    EXPECT_TRUE(WIFSIGNALED(later) && WTERMSIG(later) == current) << "signal " << sig;
  }
}

}  // namespace
}  // namespace velmor
