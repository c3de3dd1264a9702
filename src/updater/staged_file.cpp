#include "updater/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace velmor::updater {
namespace {

std::string os_text(int error) { return os_error_text(error); }

}  // namespace

Result<StagedFile> StagedFile::create(const std::filesystem::path& target) {
  const auto path = target.parent_path() / fmt::format(".{}.update-{}.tmp", target.filename().string(), ::getpid());
  // A leftover of an earlier failed attempt of a process with the same id.
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("cannot create {}: {}", path.string(), os_text(errno)));
  return StagedFile(target, path, fd);
}

StagedFile::StagedFile(std::filesystem::path target, std::filesystem::path path, int fd)
    : target_(std::move(target)), path_(std::move(path)), fd_(fd) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), path_(std::move(other.path_)), fd_(other.fd_), committed_(other.committed_) {
  other.fd_ = -1;
  other.committed_ = true;  // the moved-from object owns nothing
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(path_.c_str());
}

Status StagedFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("cannot write {}: {}", path_.string(), os_text(errno)));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Status StagedFile::commit() {
  struct stat current {};
  mode_t mode = 0755;
  if (::stat(target_.c_str(), &current) == 0) mode = current.st_mode & 0777;
  if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) {
    return fail(fmt::format("cannot finish {}: {}", path_.string(), os_text(errno)));
  }
  ::close(fd_);
  fd_ = -1;
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    return fail(fmt::format("cannot replace {}: {}", target_.string(), os_text(errno)));
  }
  committed_ = true;
  // The rename itself reaches the disk with the directory.
  const int dir = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace velmor::updater
