// The handler of every page command the access table lets through: the
// application's five commands and the shell commands a page may use.
#pragma once

#include "shell/application.hpp"

namespace velmor {

// Handles `call` and settles `reply` once; false for a command this program
// does not have.
bool dispatch_page_command(shell::Application& app, const shell::CommandCall& call, shell::CommandReply reply);

}  // namespace velmor
