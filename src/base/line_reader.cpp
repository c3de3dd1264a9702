#include "base/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.hpp"

namespace velmor {

LineReader::LineReader(UniqueFd fd, std::size_t buffer_size)
    : fd_(std::move(fd)), chunk_(buffer_size == 0 ? 1 : buffer_size) {}

std::optional<std::string> LineReader::next_line() {
  for (;;) {
    const auto newline = pending_.find('\n', scanned_);
    if (newline != std::string::npos) {
      std::size_t end = newline;
      if (end > 0 && pending_[end - 1] == '\r') --end;
      std::string line = utf8_lossy(std::string_view(pending_).substr(0, end));
      pending_.erase(0, newline + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = pending_.size();
    if (ended_ || !fill()) {
      ended_ = true;
      fd_.reset();  // let the writer see a closed pipe as soon as we stop reading
      if (pending_.empty()) return std::nullopt;
      std::string line = utf8_lossy(pending_);
      pending_.clear();
      scanned_ = 0;
      return line;
    }
  }
}

bool LineReader::fill() {
  if (!fd_) return false;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), chunk_.data(), chunk_.size());
    if (n > 0) {
      pending_.append(chunk_.data(), static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    error_ = Error(os_error_text(errno));
    return false;
  }
}

}  // namespace velmor
