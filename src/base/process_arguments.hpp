// This process's command line as the kernel received it.
#pragma once

#include <string>
#include <vector>

namespace velmor {

// This process's arguments, the program path first.
std::vector<std::string> process_arguments();

}  // namespace velmor
