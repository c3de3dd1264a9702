// Wake detection: a thread named "power-monitor" listens on the system bus for
// systemd-logind's PrepareForSleep and reports each resume
// (PrepareForSleep(false)) to a WakeHandler. The program's handler sends
// SYSTEM_WAKE to the relay; nothing else does, so each resume reaches the
// relay once.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "base/result.hpp"

namespace velmor::sidecar {
struct RelayShared;
}

namespace velmor::power {

// Receives wake news on the monitor thread; must return quickly.
class WakeHandler {
 public:
  virtual ~WakeHandler() = default;
  virtual void on_wake() = 0;
};

// Queues SYSTEM_WAKE for the running relay without the relay manager's lock
// and without a wait, like every command. A failed send the manager does not
// say itself is a WARN "Power monitor: failed to send SYSTEM_WAKE: {}".
class SidecarWakeHandler final : public WakeHandler {
 public:
  explicit SidecarWakeHandler(std::shared_ptr<sidecar::RelayShared> shared);
  void on_wake() override;

 private:
  std::shared_ptr<sidecar::RelayShared> shared_;
};

// The running monitor. The program keeps it for the life of the process and
// never stops it; dropping the handle leaves the thread running.
struct PowerMonitorHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;

  PowerMonitorHandle() = default;
  PowerMonitorHandle(PowerMonitorHandle&&) = default;
  PowerMonitorHandle& operator=(PowerMonitorHandle&&) = default;
  ~PowerMonitorHandle();

  // Asks the thread to end and waits for it (tests; the program never does).
  void stop_and_join();
};

// Starts the monitor thread and returns at once; connecting and subscribing
// happen on the thread. Fails with "failed to spawn power monitor thread"
// when the thread cannot be created.
Result<PowerMonitorHandle> start_power_monitor(std::unique_ptr<WakeHandler> handler);

// The program's form: a SidecarWakeHandler over the shared state.
Result<PowerMonitorHandle> start_power_monitor(std::shared_ptr<sidecar::RelayShared> shared);

namespace linux_impl {

// The thread body: connect, subscribe, then report resumes until `stop` is
// set. A lost bus ends the thread with a WARN.
void linux_power_monitor(WakeHandler& handler, const std::atomic<bool>& stop);

}  // namespace linux_impl

}  // namespace velmor::power
