// Whole-file reads for the page commands, with the reason of a failure as the
// system words it, so the caller can put it after "Failed to read {path}: ".
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "base/result.hpp"

namespace velmor::commands {

// The file's bytes; fails with the system's error text ("No such file or
// directory (os error 2)"), or with "file is larger than the limit of N bytes"
// as soon as more than `max_bytes` are seen, before they are all held.
Result<std::string> read_whole_file(const std::filesystem::path& path,
                                    std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

}  // namespace velmor::commands
