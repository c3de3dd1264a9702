// The process's command line.
#pragma once

#include <string>
#include <vector>

#include "base/process_arguments.hpp"

namespace velmor {

// True when an argument after the program path is exactly
// "--use-installed-version".
bool wants_installed_version(const std::vector<std::string>& args);

}  // namespace velmor
