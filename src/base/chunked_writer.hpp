// Bytes handed on in pieces through a fixed buffer, for output that goes
// to a pipe as it is made rather than into one string first: small pieces are
// gathered until the buffer is full, and a piece at least as large as the
// buffer goes on as it is, uncopied. After the sink refuses a piece nothing
// more is handed on.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor {

class ChunkedWriter {
 public:
  // `sink` takes one piece and says whether it was taken. A buffer has room
  // for one byte at least.
  ChunkedWriter(std::size_t buffer_size, std::function<bool(std::string_view)> sink)
      : buffer_(buffer_size > 0 ? buffer_size : 1), sink_(std::move(sink)) {}

  void put(char c) {
    if (used_ == buffer_.size()) flush();
    if (!failed_) buffer_[used_++] = c;
  }

  void put(const char* bytes, std::size_t size) {
    if (failed_) return;
    if (size > buffer_.size() - used_) {
      flush();
      if (size >= buffer_.size()) {
        failed_ = failed_ || !sink_(std::string_view(bytes, size));
        return;
      }
    }
    if (failed_) return;
    std::memcpy(buffer_.data() + used_, bytes, size);
    used_ += size;
  }

  // Hands on what is gathered; false when the sink refused any piece.
  bool finish() {
    flush();
    return !failed_;
  }

 private:
  void flush() {
    if (!failed_ && used_ > 0) failed_ = !sink_(std::string_view(buffer_.data(), used_));
    used_ = 0;
  }

  std::vector<char> buffer_;
  std::function<bool(std::string_view)> sink_;
  std::size_t used_ = 0;
  bool failed_ = false;
};

}  // namespace velmor
