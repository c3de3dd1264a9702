// This user's environment as the program reads it: one variable at a time,
// the home directory from the password database, and the data directory
// that the logs, the relay's data and the AppImage's scheme entry share.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmor {

// Reads one environment variable: none when unset. Pure logic takes one of
// these so that tests can give the environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The variable `name` of this process's environment, read at each call; none
// when unset.
std::optional<std::string> environment_variable(std::string_view name);

// This user's home directory as the password database names it, for when
// HOME is unset or empty; none when it names none.
std::optional<std::filesystem::path> account_home_directory();

// The user's data directory: $XDG_DATA_HOME when it is absolute, else
// $HOME/.local/share when HOME is set and not empty, else `account_home`
// joined with .local/share; none when there is no home either.
std::optional<std::filesystem::path> user_data_directory(const EnvLookup& env,
                                                         const std::optional<std::filesystem::path>& account_home);
// The same for this process; the password database is asked only when the
// environment names no directory.
std::optional<std::filesystem::path> user_data_directory();

}  // namespace velmor
