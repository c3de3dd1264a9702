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
#include <string_view>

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

// A small file of our own (a settings or state record) read whole, with the
// bound that tells it from one that is not ours: read_regular_file with
// `max_bytes`, and for a file past the bound the words its WARN gives,
// "{size} bytes, more than the {max_bytes} {holder} can have", or "more than
// the {max_bytes} bytes {holder} can have" when it grew while read. `holder`
// names what has the bound ("it", "a state file").
struct SmallFileError {
  RegularFileError file;
  // Set for Kind::too_large only.
  std::string too_large;
};
std::expected<std::string, SmallFileError> read_small_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                           std::string_view holder, bool follow_links = true);

}  // namespace velmor
