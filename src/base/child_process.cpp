#include "base/child_process.hpp"

#include "base/os_error.hpp"
#include "base/signal_mask.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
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

std::unexpected<SpawnError> spawn_failure(int error_number) {
  return std::unexpected(SpawnError{error_number, os_error_text(error_number)});
}

// Everything the forked child needs, prepared before the fork: between fork
// and exec the child may only make system calls (no allocation, no locks).
struct ChildPlan {
  const char* program = nullptr;
  bool search_path = false;
  char** argv = nullptr;
  char** envp = nullptr;
  const char* cwd = nullptr;
  StdioMode modes[3] = {StdioMode::Pipe, StdioMode::Pipe, StdioMode::Pipe};
  int pipe_ends[3] = {-1, -1, -1};  // the child's pipe ends, all above fd 2
  bool end_with_parent = false;
  bool own_process_group = false;
  pid_t parent = -1;
};

// Closes every descriptor from `first` up to and including `last`.
void close_fds(unsigned first, unsigned last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  // Kernels before 5.9: close them one by one up to the descriptor limit.
  rlimit limit{};
  unsigned top = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    top = static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, 1u << 20));
  }
  for (unsigned fd = first; fd <= last && fd < top; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void report_and_exit(int report_fd, int error_number) {
  while (::write(report_fd, &error_number, sizeof error_number) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on. Any
// failure is reported to the parent as its errno through `report_fd`, which
// closes by itself at a successful exec.
[[noreturn]] void become_child(const ChildPlan& plan, int report_fd) {
  auto fail_with = [report_fd](int error_number) { report_and_exit(report_fd, error_number); };
  if (plan.end_with_parent) {
    // SIGKILL: a relay that ignores the end of its input, or handles SIGTERM,
    // must still not outlive us.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_with(errno);
    // We may have ended between the fork and the prctl.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (plan.own_process_group) {
    if (::setpgid(0, 0) != 0) fail_with(errno);
    // A group signal that came before the line above is still pending here
    // (every signal is blocked until exec) and would end the program the
    // moment it starts: it was the host's.
    discard_pending_termination_signals();
  }
  for (int target = 0; target < 3; ++target) {
    switch (plan.modes[target]) {
      case StdioMode::Inherit:
        break;
      case StdioMode::Null: {
        const int fd = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (fd < 0) fail_with(errno);
        if (fd != target) {
          if (::dup2(fd, target) < 0) fail_with(errno);
          if (fd > STDERR_FILENO) ::close(fd);
        }
        break;
      }
      case StdioMode::Pipe:
        if (::dup2(plan.pipe_ends[target], target) < 0) fail_with(errno);
        break;
    }
  }
  // Nothing of ours beyond the three streams: no log file, no socket, no
  // pipe of another child may leak into the program.
  close_fds(STDERR_FILENO + 1, static_cast<unsigned>(report_fd) - 1);
  close_fds(static_cast<unsigned>(report_fd) + 1, ~0u);
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail_with(errno);
  // Our handlers mean nothing in the new program, and SIGPIPE goes back to
  // its default: the host ignores it, and an ignored signal would otherwise
  // stay ignored across exec. The mask is cleared because the spawning thread
  // blocks every signal.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool has_handler = (current.sa_flags & SA_SIGINFO) != 0 ||
                             (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (has_handler || sig == SIGPIPE) {
      struct sigaction defaults {};
      defaults.sa_handler = SIG_DFL;
      ::sigaction(sig, &defaults, nullptr);
    }
  }
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
  if (plan.search_path) {
    ::execvpe(plan.program, plan.argv, plan.envp);
  } else {
    ::execve(plan.program, plan.argv, plan.envp);
  }
  report_and_exit(report_fd, errno);
}

// Forks the child and waits until it has exec'd or failed: its pid, or the
// errno of the step that failed.
std::expected<pid_t, int> fork_and_exec(const ChildPlan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  // vfork, not fork: the host maps the web engine's large address space, and
  // copying its page tables for a child that only sets itself up and execs
  // took tens of milliseconds on every relay start. The child shares our
  // memory until exec, which is safe because become_child makes only system
  // calls, never returns, and runs with every signal blocked until it has put
  // our handlers back to their defaults (the spawner thread blocks them all).
  const pid_t pid = ::vfork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) become_child(plan, report_write.get());
  report_write.reset();
  int child_error = 0;
  ssize_t got = 0;
  while ((got = ::read(report_read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  if (got <= 0) return pid;  // the report pipe closed at exec
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(child_error);
}

// The thread every child is forked from. A child that asks to end with us
// gets its parent-death signal when the thread that forked it ends, not the
// process; a short-lived thread (a user's restart, say) would take its relay
// with it. This one lives as long as the process and blocks every signal, so
// that signals meant for the program are never handled here.
class SpawnerThread {
 public:
  static SpawnerThread& get() {
    static SpawnerThread* instance = new SpawnerThread();  // never destroyed: children outlive statics
    return *instance;
  }

  std::expected<pid_t, int> run(const ChildPlan& plan) {
    std::unique_lock lock(mutex_);
    if (!started_) return std::unexpected(start_error_);
    const std::uint64_t ticket = ++submitted_;
    jobs_.push_back(Job{&plan, ticket});
    wake_.notify_all();
    done_.wait(lock, [&] { return results_.contains(ticket); });
    auto result = results_.at(ticket);
    results_.erase(ticket);
    return result;
  }

 private:
  struct Job {
    const ChildPlan* plan;
    std::uint64_t ticket;
  };

  SpawnerThread() {
    sigset_t all;
    sigfillset(&all);
    sigset_t old_mask;
    ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);  // inherited by the new thread
    try {
      std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "child-spawner");
        loop();
      }).detach();
      started_ = true;
    } catch (const std::system_error& e) {
      start_error_ = e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }

  [[noreturn]] void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      const Job job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      auto result = fork_and_exec(*job.plan);
      lock.lock();
      results_.emplace(job.ticket, result);
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job> jobs_;
  std::map<std::uint64_t, std::expected<pid_t, int>> results_;
  std::uint64_t submitted_ = 0;
  bool started_ = false;
  int start_error_ = EAGAIN;
};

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
  UniqueFd parent_ends[3];
  UniqueFd child_ends[3];  // closed here once the child has its copies
  ChildPlan plan;
  plan.modes[0] = spec.stdin_mode;
  plan.modes[1] = spec.stdout_mode;
  plan.modes[2] = spec.stderr_mode;

  for (int target = 0; target < 3; ++target) {
    if (plan.modes[target] != StdioMode::Pipe) continue;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return spawn_failure(errno);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    const bool child_reads = target == STDIN_FILENO;
    auto child_end = above_stdio(child_reads ? std::move(read_end) : std::move(write_end));
    if (!child_end) return spawn_failure(child_end.error());
    parent_ends[target] = child_reads ? std::move(write_end) : std::move(read_end);
    child_ends[target] = std::move(*child_end);
    plan.pipe_ends[target] = child_ends[target].get();
  }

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

  const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
  plan.program = program.c_str();
  plan.search_path = program.find('/') == std::string::npos;
  plan.argv = argv.data();
  plan.envp = env_block;
  plan.cwd = spec.cwd ? cwd.c_str() : nullptr;
  plan.end_with_parent = spec.end_with_us;
  plan.own_process_group = spec.own_process_group;
  plan.parent = ::getpid();

  auto forked = SpawnerThread::get().run(plan);
  if (!forked) return spawn_failure(forked.error());
  const pid_t pid = *forked;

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
