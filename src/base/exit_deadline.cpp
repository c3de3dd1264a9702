#include "base/exit_deadline.hpp"

#include <unistd.h>

namespace velmor {

ExitDeadline::ExitDeadline(std::chrono::milliseconds bound, std::string line)
    : line_(std::move(line) + "\n"), watch_([this, bound] {
        std::unique_lock lock(mutex_);
        if (met_.wait_for(lock, bound, [this] { return done_; })) return;
        // The waiting thread is stuck inside a library: no destructors or exit
        // handlers, which could wait for it.
        (void)!::write(STDERR_FILENO, line_.data(), line_.size());
        ::_exit(1);
      }) {}

ExitDeadline::~ExitDeadline() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  met_.notify_all();
  watch_.join();
}

}  // namespace velmor
