// The process's command line.
#pragma once

#include <string>
#include <vector>

namespace velmor {

// This process's arguments, the program path first.
std::vector<std::string> process_arguments();

// True when an argument after the program path is exactly
// "--use-installed-version".
bool wants_installed_version(const std::vector<std::string>& args);

}  // namespace velmor
