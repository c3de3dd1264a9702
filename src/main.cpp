#include <malloc.h>

#include "app/run.hpp"
#include "base/signal_mask.hpp"

namespace {

// Runs before every shared library's initialisers (the executable's
// pre-initialisation array comes first), so before any thread exists:
//
// - The termination signals are blocked here, not only at the top of main:
//   the web engine's allocator starts a thread of its own while the engine is
//   being loaded, and a thread that does not block them would take a Ctrl-C
//   with its default action, ending the program without stopping the relay
//   (see base/signal_mask.hpp).
// - The C allocator keeps one arena for all threads. The host's dozen worker
//   threads are idle nearly always, and an arena each kept about 1.5 MiB of
//   freed memory resident for the life of the program; the web engine's own
//   allocations do not go through malloc.
void before_libraries(int, char**, char**) {
  velmor::block_termination_signals();
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace

__attribute__((section(".preinit_array"), used)) void (*const velmor_preinit)(int, char**, char**) = before_libraries;

int main() { return velmor::run(); }
