// Reads a file that must be a regular file of bounded size, with plain system
// calls: no stream can throw, a directory or a FIFO in its place neither
// aborts nor blocks, and a huge file is not read. Callers word the failures
// in their own log lines.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>

namespace velmor {

struct RegularFileError {
  enum class Kind {
    open_failed,   // error_number says why (ENOENT: no file; ELOOP: a link, when links are not followed)
    stat_failed,   // error_number says why
    directory,
    not_regular,   // a FIFO, a device, a socket
    too_large,     // size: its size when known before reading, else 0 (it grew while read)
    read_failed,   // error_number says why
  };
  Kind kind = Kind::open_failed;
  int error_number = 0;
  std::uint64_t size = 0;
};

// The whole file, when it is a regular file of at most `max_bytes` bytes.
// `follow_links` false refuses a symbolic link in the last component.
std::expected<std::string, RegularFileError> read_regular_file(
    const std::filesystem::path& path, std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max(),
    bool follow_links = true);

}  // namespace velmor
