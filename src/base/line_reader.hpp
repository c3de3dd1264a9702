// Reads a pipe line by line. Text from a child is passed on, never refused:
// invalid UTF-8 becomes U+FFFD and reading goes on, because one bad byte must
// not silence everything the child says after it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/child_process.hpp"
#include "base/result.hpp"

namespace velmor {

class LineReader {
 public:
  explicit LineReader(UniqueFd fd, std::size_t buffer_size = 8192);

  // The next line without its "\n" (and without a "\r" right before it),
  // decoded leniently. A last line that lacks its "\n" is still returned. None
  // once the stream has ended or a read failed; error() tells which.
  std::optional<std::string> next_line();

  // The read error that ended the stream; none for a plain end of stream.
  const std::optional<Error>& error() const { return error_; }

 private:
  bool fill();  // false at end of stream or on an error

  UniqueFd fd_;
  std::vector<char> chunk_;
  std::string pending_;      // bytes after the last line handed out
  std::size_t scanned_ = 0;  // prefix of pending_ known to hold no "\n"
  bool ended_ = false;
  std::optional<Error> error_;
};

}  // namespace velmor
