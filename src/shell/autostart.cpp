/*
 * Manages an XDG autostart entry so the program starts at login. for_current_process() picks the
 * home directory, then the program to start: $APPIMAGE if set, else the target of /proc/self/exe.
 * The constructor fixes the entry's path from the home directory and product name. enable() writes
 * the text from autostart_entry_text(), which quotes the program through quote_exec_argument().
 * is_enabled() checks that the file exists, and disable() deletes it.
 */
#include "shell/autostart.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace velmor::shell {
namespace {

std::filesystem::path home_directory() {
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return {};
}

std::filesystem::path running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // On failure the path is empty, which makes enable() refuse unless $APPIMAGE supplied the
  // program.
  return ec ? std::filesystem::path() : path;
}

std::string error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace

std::string quote_exec_argument(std::string_view program) {
  // Two layers: the Exec key's quoting (a double-quoted argument in which ",
  // `, $ and \ take a backslash) inside the desktop file's string escapes (a
  // backslash itself doubled, control characters written as escapes). A % would start
  // a field code, so it is doubled.
  std::string quoted = "\"";
  for (const char c : program) {
    switch (c) {
      case '"':
      case '`':
      // Example: a"b becomes "a\\"b"; reading the file's string escapes leaves "a\"b" for the Exec
      // quoting.
      case '$': quoted += '\\'; quoted += '\\'; quoted += c; break;
      // Four backslashes: one escape per layer, so a single backslash survives both.
      case '\\': quoted += "\\\\\\\\"; break;
      case '%': quoted += "%%"; break;
      case '\n': quoted += "\\n"; break;
      case '\t': quoted += "\\t"; break;
      case '\r': quoted += "\\r"; break;
      default: quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

std::string autostart_entry_text(std::string_view product_name, const std::filesystem::path& program) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={0}\nComment={0}startup script\nExec={1} \n"
      "StartupNotify=false\nTerminal=false",
      product_name, quote_exec_argument(program.native()));
}

std::filesystem::path autostart_program(const std::optional<std::string>& appimage,
                                        const std::filesystem::path& executable) {
  // An empty APPIMAGE value is treated like an unset one.
  if (appimage && !appimage->empty()) return *appimage;
  return executable;
}

LaunchAtLogin::LaunchAtLogin(std::filesystem::path home, std::string product_name, std::filesystem::path program)
    : product_name_(std::move(product_name)),
      program_(std::move(program)),
      entry_(std::move(home) / ".config" / "autostart" / (product_name_ + ".desktop")) {}

LaunchAtLogin LaunchAtLogin::for_current_process(std::string product_name) {
  const char* appimage = std::getenv("APPIMAGE");
  return LaunchAtLogin(home_directory(), std::move(product_name),
                       autostart_program(appimage ? std::optional<std::string>(appimage) : std::nullopt,
                                         running_executable()));
}

Result<bool> LaunchAtLogin::is_enabled() const {
  std::error_code ec;
  // A missing file gives false with no error; only errors such as a denied lookup make this fail.
  const bool present = std::filesystem::exists(entry_, ec);
  if (ec) return fail(error_text(ec));
  return present;
}

Status LaunchAtLogin::enable() const {
  if (program_.empty()) return fail("could not determine the program's path");
  const auto dir = entry_.parent_path();
  std::error_code ec;
  // Only the autostart directory itself is made: a missing ~/.config means
  // something is wrong with the home directory, not a step to take for it.
  std::filesystem::create_directory(dir, ec);
  if (ec) return fail(fmt::format("{}: {}", dir.string(), error_text(ec)));
  // Truncating means enabling again rewrites the entry with the current program path.
  std::ofstream out(entry_, std::ios::binary | std::ios::trunc);
  if (!out) return fail(fmt::format("{}: {}", entry_.string(), os_error_text(errno)));
  out << autostart_entry_text(product_name_, program_);
  out.close();
  // Checked again after close(), because close() flushes and a failed write shows up only then.
  if (!out) return fail(fmt::format("{}: {}", entry_.string(), os_error_text(errno)));
  return {};
}

Status LaunchAtLogin::disable() const {
  std::error_code ec;
  // A missing entry is not an error, so disabling twice succeeds.
  std::filesystem::remove(entry_, ec);
  if (ec) return fail(fmt::format("{}: {}", entry_.string(), error_text(ec)));
  return {};
}

}  // namespace velmor::shell
