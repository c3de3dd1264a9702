// Error texts for failed system calls, in the form "No such file or directory
// (os error 2)": the system's description and the number, so a log line says
// both what happened and which errno to look up.
#pragma once

#include <string>

namespace velmor {

std::string os_error_text(int error_number);

}  // namespace velmor
