// Where desktop.log lives: <user data directory>/velmor.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmor {

// The environment and working directory that decide the log directory, so the
// choice can be checked without touching the real process.
struct LogDirectoryInputs {
  std::optional<std::string> xdg_data_home;        // XDG_DATA_HOME, when set
  std::optional<std::filesystem::path> home;       // the home directory, however found
  std::optional<std::filesystem::path> current_dir;
  std::filesystem::path temp_dir;
};

// Never fails: without a user data directory it logs an ERROR and falls back
// to the current directory, then to the temporary directory.
std::filesystem::path log_directory(const LogDirectoryInputs& inputs);

// The same for this process: its user data directory (base/user_environment),
// the working directory and the system's temporary directory.
std::filesystem::path log_directory();

}  // namespace velmor
