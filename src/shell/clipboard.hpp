// The desktop clipboard.
#pragma once

#include <string>

#include "base/result.hpp"

namespace velmor::shell {

// Puts `text` on the clipboard and returns without waiting for another
// program to take it. Callable from any thread (the work runs on the main
// thread; a worker waits at most a few seconds for it). Errors: "no display
// to reach the clipboard on", or "the main loop did not answer in time".
Status set_clipboard_text(std::string text);

}  // namespace velmor::shell
