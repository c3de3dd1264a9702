#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace velmor {
namespace {

std::string os_error(int number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = ::strerror_r(number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, number);
}

std::unexpected<Error> fail_errno(int number) { return fail(os_error(number)); }

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Writes, syncs and closes; the descriptor is closed whatever happens.
Status fill_and_close(int fd, std::string_view contents) {
  Status status = write_all(fd, contents);
  if (status && ::fsync(fd) != 0) status = fail_errno(errno);
  if (::close(fd) != 0 && status) status = fail_errno(errno);
  return status;
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& target, std::string_view contents) {
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(os_error(ec.value()));
  }

  // The process id keeps two host processes sharing a data directory from
  // writing into each other's temporary file.
  std::filesystem::path temporary = target;
  temporary += fmt::format(".{}.tmp", ::getpid());

  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail_errno(errno);

  Status status = fill_and_close(fd, contents);
  if (status && ::rename(temporary.c_str(), target.c_str()) != 0) status = fail_errno(errno);
  if (!status) ::unlink(temporary.c_str());
  return status;
}

Status write_json_atomic(const std::filesystem::path& target, const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump(2);
  } catch (const nlohmann::json::exception& error) {
    // Only a string holding invalid UTF-8 gets here.
    return fail(error.what());
  }
  return write_file_atomic(target, text);
}

}  // namespace velmor
