#include "log/size_rotating_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace velmor {
namespace {

[[noreturn]] void programming_error(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

Error os_error(int error_number) { return Error(os_error_text(error_number)); }

struct Opened {
  int fd;
  std::uint64_t size;
};

Result<Opened> open_for_append(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int saved = errno;
    ::close(fd);
    return std::unexpected(os_error(saved));
  }
  return Opened{fd, static_cast<std::uint64_t>(st.st_size)};
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A missing archive, or a live file that vanished, is skipped rather than
// failing the rotation.
Status skip_not_found(int result) {
  if (result == 0 || errno == ENOENT) return {};
  return std::unexpected(os_error(errno));
}

}  // namespace

Result<std::unique_ptr<SizeRotatingWriter>> SizeRotatingWriter::open(std::filesystem::path dir, std::string file_name,
                                                                     std::uint64_t cap_bytes, std::size_t archives) {
  if (cap_bytes == 0) programming_error("log cap must be positive");
  if (archives < 1) programming_error("at least one archive is required");
  auto opened = open_for_append(dir / file_name);
  if (!opened) return std::unexpected(opened.error());
  return std::unique_ptr<SizeRotatingWriter>(
      new SizeRotatingWriter(std::move(dir), std::move(file_name), cap_bytes, archives, opened->fd, opened->size));
}

SizeRotatingWriter::SizeRotatingWriter(std::filesystem::path dir, std::string file_name, std::uint64_t cap_bytes,
                                       std::size_t archives, int fd, std::uint64_t size)
    : dir_(std::move(dir)),
      file_name_(std::move(file_name)),
      cap_bytes_(cap_bytes),
      archives_(archives),
      current_size_(size),
      fd_(fd) {}

SizeRotatingWriter::~SizeRotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path SizeRotatingWriter::archive_path(std::size_t number) const {
  return dir_ / fmt::format("{}.{}", file_name_, number);
}

Result<std::size_t> SizeRotatingWriter::write(std::string_view bytes) {
  const std::uint64_t n = bytes.size();
  // Strictly greater: a write that lands exactly on the cap stays in this file.
  // An empty file never rotates, whatever the size of the write.
  if (current_size_ > 0 && current_size_ + n > cap_bytes_ && current_size_ >= retry_threshold_) {
    follow_file_on_disk();
  }
  if (current_size_ > 0 && current_size_ + n > cap_bytes_ && current_size_ >= retry_threshold_) {
    if (auto rotated = rotate(); !rotated) {
      const bool first_failure = retry_threshold_ == 0;
      retry_threshold_ = current_size_ + cap_bytes_ / 8;
      if (first_failure) {
        const std::string line = fmt::format("[log rotation failed: {}; still appending to {} and retrying]\n",
                                             rotated.error().text(), file_name_);
        if (write_all(fd_, line)) current_size_ += line.size();
      }
    }
  }
  if (auto written = write_all(fd_, bytes); !written) return std::unexpected(written.error());
  current_size_ += n;
  return bytes.size();
}

void SizeRotatingWriter::follow_file_on_disk() {
  // Another process may write the same file (a second launch logs a line or
  // two before it hands over), so the count kept here can be short, and that
  // process may even have rotated the file already. Decide on the file as it
  // is: the live file's real size, or the new live file when ours was moved.
  const std::filesystem::path live = dir_ / file_name_;
  struct stat on_disk {};
  struct stat ours {};
  if (::stat(live.c_str(), &on_disk) != 0 || ::fstat(fd_, &ours) != 0) return;
  if (on_disk.st_dev == ours.st_dev && on_disk.st_ino == ours.st_ino) {
    current_size_ = static_cast<std::uint64_t>(ours.st_size);
    return;
  }
  auto opened = open_for_append(live);
  if (!opened) return;
  ::close(fd_);
  fd_ = opened->fd;
  current_size_ = opened->size;
  retry_threshold_ = 0;
}

Status SizeRotatingWriter::rotate() {
  if (auto r = skip_not_found(::unlink(archive_path(archives_).c_str())); !r) return r;
  for (std::size_t i = archives_ - 1; i >= 1; --i) {
    if (auto r = skip_not_found(::rename(archive_path(i).c_str(), archive_path(i + 1).c_str())); !r) return r;
  }
  const std::filesystem::path live = dir_ / file_name_;
  if (auto r = skip_not_found(::rename(live.c_str(), archive_path(1).c_str())); !r) return r;

  // From here on a failure leaves the old handle in use: it keeps appending
  // to the file that now carries archive 1's name until a rotation succeeds.
  auto opened = open_for_append(live);
  if (!opened) return std::unexpected(opened.error());
  const std::string marker = fmt::format("[LOG ROTATED \xE2\x80\x94 older entries in {}.1]\n", file_name_);
  if (auto r = write_all(opened->fd, marker); !r) {
    ::close(opened->fd);
    return r;
  }
  ::close(fd_);
  fd_ = opened->fd;
  current_size_ = opened->size + marker.size();
  retry_threshold_ = 0;
  return {};
}

}  // namespace velmor
