/*
 * Reads a whole file only when it is a regular file within a byte bound, using raw POSIX calls so
 * that every failure becomes a RegularFileError value rather than an exception. read_regular_file
 * opens the file, checks its type and size on that open descriptor, then reads it in chunks,
 * closing the descriptor on every exit. read_small_file wraps it and adds the wording for a file
 * past its bound.
 */
#include "base/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace velmor {

std::expected<std::string, RegularFileError> read_regular_file(const std::filesystem::path& path,
                                                               std::uint64_t max_bytes, bool follow_links) {
  using Kind = RegularFileError::Kind;
  // Non-blocking: a FIFO in the file's place must not hang the caller.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(RegularFileError{Kind::open_failed, errno, 0});
  auto failed = [fd](RegularFileError error) {
    ::close(fd);
    return std::unexpected(error);
  };
  struct stat info {};
  // fstat on the open descriptor checks the very file that was opened, not whatever the path names
  // by now.
  if (::fstat(fd, &info) != 0) return failed({Kind::stat_failed, errno, 0});
  if (S_ISDIR(info.st_mode)) return failed({Kind::directory, EISDIR, 0});
  if (!S_ISREG(info.st_mode)) return failed({Kind::not_regular, 0, 0});
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > max_bytes) return failed({Kind::too_large, 0, size});
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal before any data is retried rather than reported.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed({Kind::read_failed, errno, 0});
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    // Size 0 here lets read_small_file choose the wording that gives no size.
    if (bytes.size() > max_bytes) return failed({Kind::too_large, 0, 0});  // it grew while read
  }
  ::close(fd);
  return bytes;
}

std::expected<std::string, SmallFileError> read_small_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                           std::string_view holder, bool follow_links) {
  auto text = read_regular_file(path, max_bytes, follow_links);
  if (text) return std::move(*text);
  SmallFileError error{text.error(), {}};
  if (error.file.kind == RegularFileError::Kind::too_large) {
    // With size 5000, max_bytes 4096 and holder "it": "5000 bytes, more than the 4096 it can
    // have".
    error.too_large = error.file.size != 0
                          ? fmt::format("{} bytes, more than the {} {} can have", error.file.size, max_bytes, holder)
                          : fmt::format("more than the {} bytes {} can have", max_bytes, holder);
  }
  return std::unexpected(std::move(error));
}

}  // namespace velmor
