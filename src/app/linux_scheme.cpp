#include "app/linux_scheme.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/child_process.hpp"
#include "base/os_error.hpp"
#include "base/user_environment.hpp"
#include "base/utf8.hpp"
#include "shell/autostart.hpp"

namespace velmor::linux_scheme {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSchemeMime = "x-scheme-handler/velmor";

// The path as one argument of the Exec line, quoted and escaped so that
// launchers hand it over whole (a backslash before a quote cannot end the
// argument early, a percent sign is no field code). A line break would still
// reach the launched program's argument through an escape; a path holding
// one is refused rather than registered.
Result<std::string> quoted_exec_argument(std::string_view raw_path) {
  const std::string path = utf8_lossy(raw_path);
  if (path.find_first_of("\r\n") != std::string::npos) {
    return fail("the AppImage path holds a line break and cannot be put in a desktop entry");
  }
  return shell::quote_exec_argument(path);
}

std::optional<std::string> read_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Runs a desktop tool from an argument vector (never through a shell) and
// waits for it; whether it exists or succeeds does not change the outcome.
void run_and_wait(std::string program, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.stdin_mode = StdioMode::Null;
  spec.stdout_mode = StdioMode::Inherit;
  spec.stderr_mode = StdioMode::Inherit;
  if (auto child = ChildProcess::spawn(spec)) (void)child->wait();
}

}  // namespace

std::string_view debug(RegistrationOutcome outcome) {
  switch (outcome) {
    case RegistrationOutcome::NotAnAppImage:
      return "NotAnAppImage";
    case RegistrationOutcome::AlreadyCurrent:
      return "AlreadyCurrent";
    case RegistrationOutcome::Written:
      return "Written";
  }
  return "NotAnAppImage";
}

Result<std::string> build_desktop_entry(std::string_view appimage_path) {
  auto exec = quoted_exec_argument(appimage_path);
  if (!exec) return std::unexpected(exec.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velmor\n"
         "Comment=AI-powered context management (AppImage)\n"
         "Exec=" +
         *exec +
         " %u\n"
         "Icon=velmor-desktop\n"
         "Terminal=false\n"
         "Categories=Network;Office;Utility;\n"
         "MimeType=x-scheme-handler/velmor;\n"
         "StartupNotify=true\n"
         "NoDisplay=false\n";
}

SchemeHost scheme_host(const EnvLookup& env, const std::optional<fs::path>& account_home) {
  SchemeHost host;
  host.appimage = env("APPIMAGE");
  host.user_data_dir = user_data_directory(env, account_home);
  return host;
}

SchemeHost current_scheme_host() {
  // The process's own rule, which asks the password database only when the
  // environment names no directory.
  SchemeHost host;
  host.appimage = environment_variable("APPIMAGE");
  host.user_data_dir = user_data_directory();
  return host;
}

Result<RegistrationOutcome> register_velmor_scheme_if_appimage(const SchemeHost& host) {
  if (!host.appimage || !host.user_data_dir) return RegistrationOutcome::NotAnAppImage;
  const fs::path dir = *host.user_data_dir / "applications";
  const fs::path target = dir / kDesktopFileName;
  auto wanted = build_desktop_entry(*host.appimage);
  if (!wanted) return std::unexpected(wanted.error());

  RegistrationOutcome outcome = RegistrationOutcome::AlreadyCurrent;
  if (read_text(target) != *wanted) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(os_error_text(ec.value()));
    // Replaced whole, never rewritten in place: a signal during start-up ends
    // the process at once, and a half-written entry would leave the scheme
    // without a launcher.
    if (auto written = write_file_atomic(target, *wanted); !written) return std::unexpected(written.error());
    outcome = RegistrationOutcome::Written;
  }
  run_and_wait("xdg-mime", {"default", std::string(kDesktopFileName), std::string(kSchemeMime)});
  run_and_wait("update-desktop-database", {dir.string()});
  return outcome;
}

Result<RegistrationOutcome> register_velmor_scheme_if_appimage() {
  return register_velmor_scheme_if_appimage(current_scheme_host());
}

}  // namespace velmor::linux_scheme
