#include "log/log_tail.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/os_error.hpp"
#include "base/utf8.hpp"

namespace velmor::log_tail {
namespace {

Status read_exact(int fd, char* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // The file shrank under us (it was rotated or truncated meanwhile).
    if (n == 0) return fail("failed to fill whole buffer");
    buffer += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::string> read_log_tail(int fd) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return fail(os_error_text(errno));
  const auto length = static_cast<std::uint64_t>(end);
  if (length == 0) return std::string();

  // Chunks collected from the end backwards; joined in file order at the end.
  std::vector<std::string> chunks;
  std::size_t newlines = 0;
  std::uint64_t chunk_end = length;
  while (chunk_end > 0) {
    const std::uint64_t chunk_start = chunk_end > kChunkBytes ? chunk_end - kChunkBytes : 0;
    std::string chunk(static_cast<std::size_t>(chunk_end - chunk_start), '\0');
    if (::lseek(fd, static_cast<off_t>(chunk_start), SEEK_SET) < 0) return fail(os_error_text(errno));
    if (auto r = read_exact(fd, chunk.data(), chunk.size()); !r) return std::unexpected(r.error());

    bool found = false;
    for (std::size_t i = chunk.size(); i-- > 0;) {
      if (chunk[i] != '\n') continue;
      // The file's final line feed ends the last line; it does not start one.
      if (chunk_start + i == length - 1) continue;
      if (++newlines == kTailLines) {
        chunk.erase(0, i + 1);
        found = true;
        break;
      }
    }
    chunks.push_back(std::move(chunk));
    if (found) break;
    chunk_end = chunk_start;
  }

  std::string text;
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) text += *it;
  if (auto error = find_utf8_error(text)) {
    return fail("stream did not contain valid UTF-8: " + describe(*error));
  }
  return text;
}

}  // namespace velmor::log_tail
