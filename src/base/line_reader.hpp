// Reads a pipe line by line. Text from a child is passed on, never refused:
// invalid UTF-8 becomes U+FFFD and reading goes on, because one bad byte must
// not silence everything the child says after it. A line longer than the
// reader's limit is skipped (reading resumes after its line feed) so that a
// child cannot make us hold an unbounded line in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/child_process.hpp"
#include "base/result.hpp"

namespace velmor {

class LineReader {
 public:
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

  // `max_line`: the longest line handed out, in bytes without its line feed.
  explicit LineReader(UniqueFd fd, std::size_t buffer_size = 8192, std::size_t max_line = kNoLimit);

  // Called with the whole length (line feed excluded) of every line that was
  // skipped for being too long, once that line has ended.
  void on_skipped(std::function<void(std::uint64_t length)> callback) { on_skipped_ = std::move(callback); }

  // The next line without its "\n" (and without a "\r" right before it),
  // decoded leniently. A last line that lacks its "\n" is still returned. None
  // once the stream has ended or a read failed; error() tells which.
  std::optional<std::string> next_line();

  // The read error that ended the stream; none for a plain end of stream.
  const std::optional<Error>& error() const { return error_; }

 private:
  bool fill();  // false at end of stream or on an error
  std::string take_line(std::size_t end, std::size_t consumed);
  void skip_overlong();
  void release_spare_capacity();

  UniqueFd fd_;
  std::vector<char> chunk_;
  std::size_t max_line_;
  std::string pending_;      // bytes after the last line handed out
  std::size_t scanned_ = 0;  // prefix of pending_ known to hold no "\n"
  // Bytes of an overlong line dropped so far; none while no line is skipped.
  std::optional<std::uint64_t> skipping_;
  std::function<void(std::uint64_t)> on_skipped_;
  bool ended_ = false;
  std::optional<Error> error_;
};

}  // namespace velmor
