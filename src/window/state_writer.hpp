// Changes to the side panel's state file, made on a writer thread of its own.
// Window moves, resizes, tray choices and relay window-control actions arrive
// in bursts, some on the main thread; none of them waits for the disk or for
// another thread's hold on the file.
#pragma once

#include <chrono>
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
//
// A write that fails (a full disk, a data root that cannot be made) leaves
// the record pending: later changes apply to it rather than to the stale
// file, and the next change for that data root, or finish_state_changes,
// writes it again. A directory in the file's place takes no write at all;
// the saves given up there are said in one WARN, "Failed to save sidepanel
// state: {path}: Is a directory (os error 21)", until the file is no
// directory again.
void submit_state_change(std::filesystem::path data_root, std::function<bool(SidepanelState&)> change,
                         std::function<void(const SidepanelState&)> done = {});

// Waits until every change queued before the call has been applied.
void flush_state_changes();

// For leaving the program: writes pending records once more, then waits for
// the writer, at most `bound`. What is not on disk by then (still being
// written, or its write failed again) is named in one WARN. Returns whether
// everything was written.
bool finish_state_changes(std::chrono::milliseconds bound);

}  // namespace velmor::window
