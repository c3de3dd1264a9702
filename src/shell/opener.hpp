// Hands a URL to the desktop's default handler.
#pragma once

#include <string>

namespace velmor::shell {

// Fire and forget, from any thread: the launch never blocks the caller, and
// its failure is not reported.
void open_in_default_handler(std::string url);

}  // namespace velmor::shell
