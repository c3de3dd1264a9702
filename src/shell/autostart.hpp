// Launch at login: an XDG autostart desktop entry named after the product in
// ~/.config/autostart. The entry starts the program with no extra arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmor::shell {

// The eight lines of the entry, joined by line feeds, none after the last.
// The program path is quoted and escaped for the Exec key, so paths with
// spaces, quotes, dollars, backslashes or percent signs still start.
std::string autostart_entry_text(std::string_view product_name, const std::filesystem::path& program);

// The Exec key's value for `program` (without the trailing space).
std::string quote_exec_argument(std::string_view program);

// The program that login start runs: the AppImage when running as one, else
// the running executable.
std::filesystem::path autostart_program(const std::optional<std::string>& appimage,
                                        const std::filesystem::path& executable);

class LaunchAtLogin {
 public:
  // `home`: the user's home directory; the entry lives in
  // <home>/.config/autostart/<product name>.desktop.
  LaunchAtLogin(std::filesystem::path home, std::string product_name, std::filesystem::path program);

  // For the running process: $HOME (or the password database), the product
  // name and autostart_program() of the environment.
  static LaunchAtLogin for_current_process(std::string product_name);

  const std::filesystem::path& entry_path() const { return entry_; }

  // Whether the entry exists.
  Result<bool> is_enabled() const;
  // Creates the autostart directory when missing (its parent must exist) and
  // writes the entry.
  Status enable() const;
  // Removes the entry when it exists.
  Status disable() const;

 private:
  std::string product_name_;
  std::filesystem::path program_;
  std::filesystem::path entry_;
};

}  // namespace velmor::shell
