#include "app/run.hpp"
#include "base/signal_mask.hpp"

namespace {

// The termination signals are blocked before any library's initialiser runs,
// not only at the top of main: the web engine's allocator starts a thread of
// its own while the engine is being loaded, and a thread that does not block
// them would take a Ctrl-C with its default action, ending the program
// without stopping the relay (see base/signal_mask.hpp). The executable's
// pre-initialisation array runs before every shared library's initialisers.
void block_before_libraries(int, char**, char**) { velmor::block_termination_signals(); }

}  // namespace

__attribute__((section(".preinit_array"), used)) void (*const velmor_preinit)(int, char**, char**) =
    block_before_libraries;

int main() { return velmor::run(); }
