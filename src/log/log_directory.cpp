/*
 * Picks the log directory: the user data directory plus velmor when one is found, otherwise the
 * current directory and then the temporary directory, each plus velmor, after an ERROR event. Both
 * entry points go through in_data_directory; the one taking inputs answers only XDG_DATA_HOME from
 * them, so a test decides the result without the real environment.
 */
#include "log/log_directory.hpp"

#include <system_error>

#include "base/user_environment.hpp"
#include "log/log.hpp"

namespace velmor {
namespace {

constexpr std::string_view kTarget = "velmor_lib::log_rotation";

std::filesystem::path in_data_directory(const std::optional<std::filesystem::path>& data_dir,
                                        const std::optional<std::filesystem::path>& current_dir,
                                        const std::filesystem::path& temp_dir) {
  if (data_dir) return *data_dir / "velmor";
  log::error(kTarget,
             "User data directory is unavailable; using the current directory instead, so the logs will not be in "
             "the usual platform data directory");
  return (current_dir ? *current_dir : temp_dir) / "velmor";
}

}  // namespace

std::filesystem::path log_directory(const LogDirectoryInputs& inputs) {
  // The inputs' home was found however it was, so it stands where the rule
  // takes the password database's.
  const EnvLookup env = [&inputs](std::string_view name) {
    // Any other variable name is answered as unset.
    return name == "XDG_DATA_HOME" ? inputs.xdg_data_home : std::nullopt;
  };
  return in_data_directory(user_data_directory(env, inputs.home), inputs.current_dir, inputs.temp_dir);
}

std::filesystem::path log_directory() {
  std::error_code ec;
  std::optional<std::filesystem::path> current_dir;
  if (auto cwd = std::filesystem::current_path(ec); !ec) current_dir = cwd;
  std::filesystem::path temp_dir = std::filesystem::temp_directory_path(ec);
  // When the system names no temporary directory, /tmp stands in, so a last fallback always
  // exists.
  if (ec) temp_dir = "/tmp";
  return in_data_directory(user_data_directory(), current_dir, temp_dir);
}

}  // namespace velmor
