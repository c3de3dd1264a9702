/*
 * Replaces this process with another program through execve, after stopping the shared relay so
 * that its port is free. Before anything is stopped, the program must pass an execute-permission
 * check; only then is the relay stopped under its manager lock. Every descriptor above the
 * standard three is then marked close-on-exec. If execve returns, its error is kept and the relay
 * is started again through the caller's callback.
 */
#include "updater/restart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/process_arguments.hpp"

extern char** environ;

namespace velmor::updater {
namespace {

// Nothing this process opened may leak into the new program: GTK, D-Bus and
// the log keep descriptors of their own, not all of them close-on-exec.
void close_on_exec_all_but_standard() {
  // Reading /proc/self/fd lists only the descriptors that are really open; without /proc, nothing
  // is marked.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (auto* entry = ::readdir(dir)) {
    // "." and ".." parse as 0 and are skipped together with stdin, stdout and stderr; the
    // directory's own descriptor closes with closedir.
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

// Drops argv[0], since restart_into puts the new program's path in that place itself.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args = process_arguments();
  if (!args.empty()) args.erase(args.begin());
  return args;
}

Status restart_into(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::shared_ptr<sidecar::RelayShared>& relay, const std::function<void()>& resume_relay,
                    std::chrono::milliseconds stop_timeout) {
  // Checked before the relay is touched, so a missing or non-executable file fails with the relay
  // still running.
  if (::access(program.c_str(), X_OK) != 0) {
    return fail(fmt::format("cannot start {}: {}", program.string(), os_error_text(errno)));
  }
  if (relay) {
    // The stop flag is raised before waiting for manager_mutex; the manager is then stopped under
    // the lock, waiting up to stop_timeout.
    relay->stop_requested.store(true);
    std::lock_guard lock(relay->manager_mutex);
    relay->manager.stop(stop_timeout);
  }
  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // execve needs mutable char pointers; argv_text owns the strings and must outlive the call.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  close_on_exec_all_but_standard();
  ::execve(program.c_str(), argv.data(), environ);
  // errno is saved at once, because resume_relay and the formatting below may change it.
  const int error = errno;
  if (relay && resume_relay) resume_relay();
  return fail(fmt::format("cannot start {}: {}", program.string(), os_error_text(error)));
}

}  // namespace velmor::updater
