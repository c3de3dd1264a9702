#include "base/user_environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace velmor {

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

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

std::optional<std::filesystem::path> user_data_directory(const EnvLookup& env,
                                                         const std::optional<std::filesystem::path>& account_home) {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg);
  }
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".local" / "share";
  if (account_home && !account_home->empty()) return *account_home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_data_directory() {
  if (auto dir = user_data_directory(environment_variable, std::nullopt)) return dir;
  return user_data_directory(environment_variable, account_home_directory());
}

}  // namespace velmor
