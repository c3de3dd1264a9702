#include "base/line_reader.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.hpp"

namespace velmor {
namespace {

// A buffer that grew past this for one long line is given back afterwards,
// so that one burst does not pin its peak for the rest of the run.
constexpr std::size_t kKeptCapacity = 1 << 20;

}  // namespace

LineReader::LineReader(UniqueFd fd, std::size_t buffer_size, std::size_t max_line)
    : fd_(std::move(fd)), chunk_(buffer_size == 0 ? 1 : buffer_size), max_line_(max_line) {}

std::string LineReader::take_line(std::size_t end, std::size_t consumed) {
  std::string line;
  const std::string_view text = std::string_view(pending_).substr(0, end);
  if (!find_utf8_error(text)) {
    const std::size_t rest = pending_.size() - consumed;
    if (rest < end) {
      // The line is most of what we hold: hand the buffer itself over and
      // copy what follows it, rather than copying a possibly large line
      // (the start of the next line often comes with the end of this one).
      std::string following = pending_.substr(consumed);
      line = std::move(pending_);
      line.resize(end);
      pending_ = std::move(following);
      consumed = 0;
    } else {
      line.assign(text);
    }
  } else {
    line = utf8_lossy(text);
  }
  if (!pending_.empty()) pending_.erase(0, consumed);
  scanned_ = 0;
  release_spare_capacity();
  return line;
}

void LineReader::release_spare_capacity() {
  if (pending_.capacity() <= kKeptCapacity || pending_.size() > kKeptCapacity / 2) return;
  std::string(pending_).swap(pending_);
  ::malloc_trim(0);
}

// Called when the unfinished line in pending_ has passed the limit: its bytes
// are dropped and counted until its line feed arrives.
void LineReader::skip_overlong() {
  const auto newline = pending_.find('\n', scanned_);
  if (newline == std::string::npos) {
    *skipping_ += pending_.size();
    pending_.clear();
    scanned_ = 0;
    release_spare_capacity();
    return;
  }
  std::uint64_t length = *skipping_ + newline;
  if (newline > 0 && pending_[newline - 1] == '\r') --length;
  skipping_.reset();
  pending_.erase(0, newline + 1);
  scanned_ = 0;
  release_spare_capacity();
  if (on_skipped_) on_skipped_(length);
}

std::optional<std::string> LineReader::next_line() {
  for (;;) {
    if (skipping_) skip_overlong();
    if (!skipping_) {
      const auto newline = pending_.find('\n', scanned_);
      if (newline != std::string::npos) {
        std::size_t end = newline;
        if (end > 0 && pending_[end - 1] == '\r') --end;
        if (end <= max_line_) return take_line(end, newline + 1);
        skipping_ = 0;
        continue;
      }
      scanned_ = pending_.size();
      // One byte of slack: a "\r" right before the line feed is not part of the line.
      if (max_line_ != kNoLimit && pending_.size() > max_line_ + 1) {
        skipping_ = 0;
        continue;
      }
    }
    if (ended_ || !fill()) {
      ended_ = true;
      fd_.reset();  // let the writer see a closed pipe as soon as we stop reading
      if (!skipping_ && pending_.size() > max_line_) skipping_ = 0;
      if (skipping_) {
        const std::uint64_t length = *skipping_ + pending_.size();
        skipping_.reset();
        pending_ = std::string();
        if (on_skipped_) on_skipped_(length);
      }
      if (pending_.empty()) return std::nullopt;
      return take_line(pending_.size(), pending_.size());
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
