// The state shared by every part of the running program, created once by the
// set-up hook, and the managed slot that holds it.
#pragma once

#include <memory>
#include <mutex>

#include "sidecar/relay_runtime.hpp"

namespace velmor {

// The relay manager (behind its own mutex, held across its bounded waits),
// the relay status (behind a plain mutex) and the stop-requested flag.
struct AppState : sidecar::RelayShared {
  using sidecar::RelayShared::RelayShared;
};

// The shell's managed slot: empty until the set-up hook stores the one
// AppState. Readers hold the lock only to copy the reference.
class AppStateSlot {
 public:
  void store(std::shared_ptr<AppState> state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  std::shared_ptr<AppState> get() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AppState> state_;
};

}  // namespace velmor
