#include "log/log_directory.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "log/log.hpp"

namespace velmor {
namespace {

constexpr std::string_view kTarget = "velmor_lib::log_rotation";

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  // Without HOME the account's entry in the password database still names it.
  return account_home_directory();
}

}  // namespace

std::optional<std::filesystem::path> account_home_directory() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::filesystem::path log_directory(const LogDirectoryInputs& inputs) {
  std::optional<std::filesystem::path> data_dir;
  if (inputs.xdg_data_home && std::filesystem::path(*inputs.xdg_data_home).is_absolute()) {
    data_dir = std::filesystem::path(*inputs.xdg_data_home);
  } else if (inputs.home) {
    data_dir = *inputs.home / ".local" / "share";
  }
  if (!data_dir) {
    log::error(kTarget,
               "User data directory is unavailable; using the current directory instead, so the logs will not be in "
               "the usual platform data directory");
    data_dir = inputs.current_dir ? *inputs.current_dir : inputs.temp_dir;
  }
  return *data_dir / "velmor";
}

std::filesystem::path log_directory() {
  LogDirectoryInputs inputs;
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) inputs.xdg_data_home = xdg;
  inputs.home = home_directory();
  std::error_code ec;
  if (auto cwd = std::filesystem::current_path(ec); !ec) inputs.current_dir = cwd;
  inputs.temp_dir = std::filesystem::temp_directory_path(ec);
  if (ec) inputs.temp_dir = "/tmp";
  return log_directory(inputs);
}

}  // namespace velmor
