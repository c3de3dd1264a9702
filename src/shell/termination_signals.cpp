#include "shell/termination_signals.hpp"

#include <glib-unix.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/signal_mask.hpp"
#include "log/log.hpp"

namespace velmor::shell {

TerminationSignalWatch::TerminationSignalWatch(std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
  block_termination_signals();
  const sigset_t set = termination_signal_set();
  fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) {
    // Unblocked here, the signals reach this thread with their default
    // action: the program still ends, only without stopping the relay first.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    log::error(log::kApp, fmt::format("Cannot watch for termination signals: {}", std::strerror(errno)));
    return;
  }
  source_ = g_unix_fd_add(
      fd_, G_IO_IN,
      +[](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<TerminationSignalWatch*>(data);
        signalfd_siginfo info{};
        while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          if (self->on_signal_) self->on_signal_(static_cast<int>(info.ssi_signo));
        }
        return G_SOURCE_CONTINUE;
      },
      this);
}

TerminationSignalWatch::~TerminationSignalWatch() {
  if (source_ != 0) g_source_remove(source_);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velmor::shell
