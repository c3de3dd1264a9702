// The last lines of a log file, read backwards from its end so a 50 MB log
// costs only what its last lines need.
#pragma once

#include <string>

#include "base/result.hpp"

namespace velmor::log_tail {

inline constexpr std::size_t kTailLines = 200;
inline constexpr std::size_t kChunkBytes = 8192;

// The last 200 lines of the open, readable, seekable file `fd` (a final line
// feed does not start a new line), or the whole file when it has fewer. Errors:
// the seek or read error, or an invalid-data error when the lines are not
// valid UTF-8. The descriptor stays open; its offset is moved.
Result<std::string> read_log_tail(int fd);

}  // namespace velmor::log_tail
