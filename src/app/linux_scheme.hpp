// Registering the velmor:// scheme for runs from an AppImage. Installed
// packages declare the scheme in their own desktop entry; an AppImage has
// none and its file may move, so every start writes a per-user entry that
// launches the current AppImage file for x-scheme-handler/velmor links.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/user_environment.hpp"

namespace velmor::linux_scheme {

enum class RegistrationOutcome {
  NotAnAppImage,   // APPIMAGE is not set, or there is no local data directory
  AlreadyCurrent,  // the entry had exactly the wanted text; only re-registered
  Written,         // the entry was created or replaced, then registered
};

// "NotAnAppImage", "AlreadyCurrent" or "Written".
std::string_view debug(RegistrationOutcome outcome);

inline constexpr std::string_view kDesktopFileName = "velmor-appimage.desktop";

// The desktop entry for an AppImage at `appimage_path` (raw bytes; invalid
// UTF-8 becomes U+FFFD). The path is quoted and escaped as desktop entries
// require, so that launchers hand it over as one argument whatever it holds.
// A path holding a line break cannot be embedded and is an error.
Result<std::string> build_desktop_entry(std::string_view appimage_path);

// What registration reads from the host; tests pass their own.
struct SchemeHost {
  std::optional<std::string> appimage;                 // APPIMAGE
  std::optional<std::filesystem::path> user_data_dir;  // XDG_DATA_HOME or ~/.local/share
};

// The host from `env`, its data directory by the rule of the logs and the
// data (user_data_directory): an absolute XDG_DATA_HOME, else
// HOME/.local/share, else `account_home` (the password database's
// home)/.local/share.
SchemeHost scheme_host(const EnvLookup& env, const std::optional<std::filesystem::path>& account_home);
// This process's host, by user_data_directory(): the password database is
// asked only when the environment names no directory.
SchemeHost current_scheme_host();

// Writes the entry when it differs from the wanted text, then runs
// `xdg-mime default velmor-appimage.desktop x-scheme-handler/velmor` and
// `update-desktop-database <applications dir>` (their failures are ignored).
// Logs nothing itself; the error is the file system's (or the entry's).
Result<RegistrationOutcome> register_velmor_scheme_if_appimage(const SchemeHost& host);
Result<RegistrationOutcome> register_velmor_scheme_if_appimage();

}  // namespace velmor::linux_scheme
