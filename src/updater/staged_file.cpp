#include "updater/staged_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace velmor::updater {
namespace {

std::string os_text(int error) { return os_error_text(error); }

std::string staged_name(const std::filesystem::path& target, pid_t pid) {
  return fmt::format(".{}.update-{}.tmp", target.filename().string(), pid);
}

// The process id in `name` when it is exactly the staged name of `target`
// for some process: the decimal digits of a positive id, nothing else.
std::optional<pid_t> staged_pid(std::string_view name, const std::string& target_name) {
  const std::string prefix = "." + target_name + ".update-";
  constexpr std::string_view suffix = ".tmp";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  const auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// A process that exists, whoever owns it (EPERM: it runs as another user).
// Only in this process's PID namespace: a copy in a container, or on another
// machine that shares the home directory, is not seen here; its lock is.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes the staged file at `path` unless a download holds its lock. The
// lock is taken on what was opened, and the name must still lead there when
// it goes, so that a new download that took the name meanwhile is left alone.
bool remove_unlocked(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat opened {};
  struct stat named {};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
      ::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
    removed = ::unlink(path.c_str()) == 0;
  }
  ::close(fd);
  return removed;
}

}  // namespace

std::size_t StagedFile::remove_abandoned(const std::filesystem::path& target) {
  const std::string target_name = target.filename().string();
  const pid_t own = ::getpid();
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    const auto pid = staged_pid(entry.path().filename().string(), target_name);
    if (!pid || *pid == own || process_exists(*pid)) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    // A download's own file is never a link (it is made with O_EXCL and
    // O_NOFOLLOW): a link goes as a link.
    if (S_ISLNK(info.st_mode) ? ::unlink(entry.path().c_str()) == 0 : remove_unlocked(entry.path())) ++removed;
  }
  return removed;
}

Result<StagedFile> StagedFile::create(const std::filesystem::path& target) {
  const auto path = target.parent_path() / staged_name(target, ::getpid());
  // A leftover of an earlier failed attempt of a process with the same id.
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("cannot create {}: {}", path.string(), os_text(errno)));
  // Held until the file is renamed over the target or removed: a clean-up in
  // another PID namespace (a container, another machine on a shared home)
  // cannot tell that this process runs, but it sees the lock. A file system
  // without locks leaves the download unguarded, as the process check did.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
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
  // Renamed while still open, so the lock guards the file up to the rename.
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    return fail(fmt::format("cannot replace {}: {}", target_.string(), os_text(errno)));
  }
  ::close(fd_);
  fd_ = -1;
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
