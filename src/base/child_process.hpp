// Child processes: started with fork and exec, talked to over O_CLOEXEC pipes,
// waited for with a time-out and killed through a pidfd, so that a wait never
// confuses our child with an unrelated process that got its pid later.
//
// A ChildProcess is not thread-safe: one owner (for the relay, whoever holds
// the manager's lock) uses it at a time. Its pipe ends are taken out and may
// then be used on other threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/os_error.hpp"
#include "base/result.hpp"

namespace velmor {

// Owns one file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, retrying short writes and EINTR. A write that accepts
// nothing counts as an error. Error texts name the system error, e.g.
// "Broken pipe (os error 32)".
Status write_all(int fd, std::string_view bytes);


// How a child ended: a normal exit with its code, or death by a signal.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  // "exit status: 0" or "signal: 9 (SIGKILL)".
  std::string text() const;
  bool operator==(const ExitStatus&) const = default;
};

enum class StdioMode { Pipe, Inherit, Null };

struct ProcessSpec {
  // Run as given when it holds a "/", else looked up through this process's PATH.
  std::filesystem::path program;
  // Arguments after argv[0] (which is `program`), passed as bytes.
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;  // none: this process's directory
  // "NAME=value" entries, the child's whole environment; none: this process's.
  std::optional<std::vector<std::string>> env;
  StdioMode stdin_mode = StdioMode::Pipe;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Pipe;
  // The child is killed (SIGKILL) when this process ends, however it ends:
  // for helpers that must never outlive us, such as a server holding a port.
  bool end_with_us = false;
  // The child leads a process group of its own, so that signals a terminal
  // sends to our foreground group (Ctrl-C, a hang-up) reach only us.
  bool own_process_group = false;
};

struct SpawnError {
  int error_number = 0;  // errno; ENOENT also for a missing working directory
  std::string message;   // os_error_text of it

  bool not_found() const;
};

class ChildProcess {
 public:
  // Starts the process. The child gets the default action for SIGPIPE (and
  // for every signal we handle) and an empty signal mask whatever this
  // process uses, and inherits no descriptor of ours beyond its three
  // standard streams. Children are forked from one thread that lives as long
  // as the process, so `end_with_us` does not depend on the caller's thread.
  static std::expected<ChildProcess, SpawnError> spawn(const ProcessSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Never kills. A child that has not been waited for is reaped in the
  // background once it ends, so it does not linger as a zombie.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Our ends of the pipes; each can be taken once (an invalid fd when the
  // stream was not a pipe or was taken already).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Waits up to `timeout` for the child to end: its status, none when it is
  // still running, or the error of the wait. Once collected, the status is
  // kept and returned by every later wait.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  Result<ExitStatus> wait();
  Result<std::optional<ExitStatus>> try_wait() { return wait_for(std::chrono::milliseconds(0)); }

  // Sends `signal_number` to the child; nothing is done for a child already
  // collected.
  Status signal(int signal_number);
  Status kill();  // SIGKILL

 private:
  ChildProcess() = default;
  void close_all();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
};

}  // namespace velmor
