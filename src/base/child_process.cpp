#include "base/child_process.hpp"

#include "base/os_error.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

extern char** environ;

namespace velmor {
namespace {

using Clock = std::chrono::steady_clock;

ExitStatus decode_wait_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// Milliseconds left until `deadline`, rounded up so that a wait never ends a
// fraction of a millisecond early, and clamped to what poll() takes.
int poll_timeout_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Collects the child's status. Only called once the child is known to have
// ended, so waitpid returns at once.
Result<ExitStatus> reap(pid_t pid) {
  int raw = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &raw, 0);
    if (r == pid) return decode_wait_status(raw);
    if (r < 0 && errno == EINTR) continue;
    return fail(os_error_text(r < 0 ? errno : ECHILD));
  }
}

// A pipe end that must land on fd 0, 1 or 2 in the child is moved above them
// first: dup2 onto itself would leave O_CLOEXEC set and the child would lose it.
std::expected<UniqueFd, int> above_stdio(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(errno);
  return UniqueFd(moved);
}

// Keeps posix_spawn's two attribute objects alive for one spawn.
struct SpawnObjects {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnObjects() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnObjects() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnObjects(const SpawnObjects&) = delete;
  SpawnObjects& operator=(const SpawnObjects&) = delete;
};

std::unexpected<SpawnError> spawn_failure(int error_number) {
  return std::unexpected(SpawnError{error_number, os_error_text(error_number)});
}

}  // namespace

// ---- UniqueFd -------------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// ---- helpers --------------------------------------------------------------------

Status write_all(int fd, std::string_view bytes) {
  // A reader that has gone away must show up as EPIPE, not kill the whole
  // program: SIGPIPE is blocked on this thread for the write, and the one it
  // raises is taken back before the mask is restored.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  Status result;
  bool broken_pipe = false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_pipe = errno == EPIPE;
      result = fail(os_error_text(errno));
      break;
    }
    if (n == 0) {
      result = fail("failed to write whole buffer");
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }

  if (broken_pipe && !was_pending) {
    const timespec no_wait{};
    while (::sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return result;
}

std::string ExitStatus::text() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    const char* abbrev = ::sigabbrev_np(*signal);
    if (abbrev) return fmt::format("signal: {} (SIG{})", *signal, abbrev);
    return fmt::format("signal: {}", *signal);
  }
  return "exit status: unknown";
}

// ---- ChildProcess ---------------------------------------------------------------

bool SpawnError::not_found() const { return error_number == ENOENT; }

std::expected<ChildProcess, SpawnError> ChildProcess::spawn(const ProcessSpec& spec) {
  SpawnObjects objects;
  UniqueFd parent_ends[3];
  UniqueFd child_ends[3];  // closed here once the child has its copies
  const StdioMode modes[3] = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};

  for (int target = 0; target < 3; ++target) {
    switch (modes[target]) {
      case StdioMode::Inherit:
        break;
      case StdioMode::Null: {
        const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
        if (int rc = ::posix_spawn_file_actions_addopen(&objects.actions, target, "/dev/null", flags, 0); rc != 0) {
          return spawn_failure(rc);
        }
        break;
      }
      case StdioMode::Pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return spawn_failure(errno);
        UniqueFd read_end(fds[0]);
        UniqueFd write_end(fds[1]);
        const bool child_reads = target == STDIN_FILENO;
        auto child_end = above_stdio(child_reads ? std::move(read_end) : std::move(write_end));
        if (!child_end) return spawn_failure(child_end.error());
        parent_ends[target] = child_reads ? std::move(write_end) : std::move(read_end);
        child_ends[target] = std::move(*child_end);
        if (int rc = ::posix_spawn_file_actions_adddup2(&objects.actions, child_ends[target].get(), target); rc != 0) {
          return spawn_failure(rc);
        }
        break;
      }
    }
  }

  if (spec.cwd) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(&objects.actions, spec.cwd->c_str()); rc != 0) {
      return spawn_failure(rc);
    }
  }

  // SIGPIPE back to its default: the host ignores it, and an ignored signal
  // would otherwise stay ignored across exec. The mask is cleared because the
  // spawning thread may block signals the child must see.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  ::posix_spawnattr_setsigdefault(&objects.attr, &defaults);
  ::posix_spawnattr_setsigmask(&objects.attr, &empty_mask);
  ::posix_spawnattr_setflags(&objects.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const std::string program = spec.program.string();
  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** env_block = environ;
  if (spec.env) {
    envp.reserve(spec.env->size() + 1);
    for (const auto& entry : *spec.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    env_block = envp.data();
  }

  pid_t pid = -1;
  const bool has_slash = program.find('/') != std::string::npos;
  const int rc = has_slash
                     ? ::posix_spawn(&pid, program.c_str(), &objects.actions, &objects.attr, argv.data(), env_block)
                     : ::posix_spawnp(&pid, program.c_str(), &objects.actions, &objects.attr, argv.data(), env_block);
  if (rc != 0) return spawn_failure(rc);

  ChildProcess child;
  child.pid_ = pid;
  // Our unwaited child's pid cannot be reused yet, so this pidfd is surely
  // for it. Without pidfd support the waits fall back to polling waitpid.
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) child.pidfd_.reset(static_cast<int>(pidfd));
  child.stdin_ = std::move(parent_ends[STDIN_FILENO]);
  child.stdout_ = std::move(parent_ends[STDOUT_FILENO]);
  child.stderr_ = std::move(parent_ends[STDERR_FILENO]);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { close_all(); }

void ChildProcess::close_all() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  pidfd_.reset();
  if (pid_ <= 0 || status_) {
    pid_ = -1;
    return;
  }
  const pid_t pid = std::exchange(pid_, -1);
  int raw = 0;
  if (::waitpid(pid, &raw, WNOHANG) != 0) return;  // collected now, or not ours to collect
  try {
    std::thread([pid] {
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to spare: the child stays a zombie until we exit, which is
    // harmless next to failing here.
  }
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return fail("no child process");
  const auto deadline = Clock::now() + timeout;

  if (!pidfd_) {
    for (;;) {
      int raw = 0;
      const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
      if (r == pid_) {
        status_ = decode_wait_status(raw);
        return status_;
      }
      if (r < 0 && errno != EINTR) return fail(os_error_text(errno));
      if (Clock::now() >= deadline) return std::optional<ExitStatus>();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  for (;;) {
    pollfd pfd{pidfd_.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, poll_timeout_until(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (ready > 0) {
      auto status = reap(pid_);
      if (!status) return std::unexpected(status.error());
      status_ = *status;
      return status_;
    }
    if (Clock::now() >= deadline) return std::optional<ExitStatus>();
  }
}

Result<ExitStatus> ChildProcess::wait() {
  for (;;) {
    auto r = wait_for(std::chrono::hours(24));
    if (!r) return std::unexpected(r.error());
    if (*r) return **r;
  }
}

Status ChildProcess::signal(int signal_number) {
  if (status_) return {};
  if (pid_ <= 0) return fail("no child process");
  if (pidfd_) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal_number, nullptr, 0) != 0) {
      return fail(os_error_text(errno));
    }
    return {};
  }
  if (::kill(pid_, signal_number) != 0) return fail(os_error_text(errno));
  return {};
}

Status ChildProcess::kill() { return signal(SIGKILL); }

}  // namespace velmor
