#include "app/page_commands_file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace velmor::commands {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string too_large(std::uint64_t max_bytes) {
  return fmt::format("file is larger than the limit of {} bytes", max_bytes);
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error_text(errno));

  // The size is only a hint: the file may grow while we read, and files in
  // /proc report 0, so the limit is enforced on the bytes actually read too.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  const auto hinted = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  if (hinted > max_bytes) return fail(too_large(max_bytes));

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(hinted));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (got == 0) break;
    if (static_cast<std::uint64_t>(got) > max_bytes - bytes.size()) return fail(too_large(max_bytes));
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace velmor::commands
