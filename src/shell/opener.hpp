// Hands a URL to the desktop's default handler.
#pragma once

#include <string>

#include "base/result.hpp"

namespace velmor::shell {

// Fire and forget, from any thread: the launch never blocks the caller, and
// its failure is not reported.
void open_in_default_handler(std::string url);

// Launches the default handler of `uri` (a web address, a folder's file URI)
// and waits for the launch, not for the program. The handler starts with a
// clear signal mask, unlike the host's own threads.
Status launch_default_handler(const std::string& uri);

}  // namespace velmor::shell
