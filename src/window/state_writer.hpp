// Changes to the side panel's state file, made on a writer thread of its own.
// Window moves, resizes, tray choices and relay window-control actions arrive
// in bursts, some on the main thread; none of them waits for the disk or for
// another thread's hold on the file.
#pragma once

#include <filesystem>
#include <functional>

#include "window/sidepanel_state.hpp"

namespace velmor::window {

// Queues `change` for the state file in `data_root` and returns at once.
// Changes queued while the writer is busy are applied together, in the order
// they were queued: one read of the file, every change, and one write, made
// only when the record differs from what the file held (or the file held no
// valid record). `change` returns false when it leaves the record alone.
// `done`, when given, runs on the writer thread after that write with the
// record as it then stands (clamped).
void submit_state_change(std::filesystem::path data_root, std::function<bool(SidepanelState&)> change,
                         std::function<void(const SidepanelState&)> done = {});

// Waits until every change queued before the call has been applied.
void flush_state_changes();

}  // namespace velmor::window
