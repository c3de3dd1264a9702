// The signals that ask the program to end (SIGINT, SIGTERM, SIGHUP) are
// blocked in every thread of the host and taken by one thread that waits for
// them (shell/termination_signals).
//
// Why blocked rather than handled: a blocked signal stays blocked across
// exec, so the web engine's helper processes, which share the terminal's
// process group, never die from a Ctrl-C meant for the host. A helper killed
// while the engine is still launching it makes the engine abort; once the host
// ends, the helpers leave with their connection to it. Programs that the host
// starts on purpose (the relay, a URL's handler, tools) get a clear mask back,
// so they behave as if started from the desktop.
#pragma once

#include <csignal>

namespace velmor {

// The three signals.
sigset_t termination_signal_set();

// Blocks them in the calling thread. Called first thing in the process,
// before any thread exists, so that every later thread inherits the mask;
// calling it again is harmless.
void block_termination_signals();

// Clears the signal mask of the calling process: for a freshly forked child
// before it executes its program (a GSpawnChildSetupFunc; the argument is
// unused). Async-signal-safe.
void clear_signal_mask_in_child(void* unused = nullptr);

// Throws away a pending SIGINT, SIGTERM or SIGHUP of the calling process,
// keeping each signal's disposition. For a child that has just left the
// host's process group: a Ctrl-C sent to that group between the fork and the
// child's setpgid is pending in the child (its mask came blocked from the
// host) and was meant for the host, which stops its children its own way.
// Async-signal-safe.
void discard_pending_termination_signals();

}  // namespace velmor
