// Detached background work: replies, reports and the per-relay pipe loops,
// which block on I/O for as long as their process lives and therefore each get
// a thread of their own rather than a slot in a pool they could starve.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.hpp"

namespace velmor {

// Runs `work` on a new detached thread named `name` (at most 15 bytes are kept;
// the name only helps debuggers). An exception escaping `work` is caught and
// reported on standard error: this module sits below the logger, so the work
// itself should catch and log what it can name better. Fails only when no
// thread could be started, with "failed to spawn task: {}".
[[nodiscard]] Status spawn_task(std::move_only_function<void()> work, std::string_view name = {});

}  // namespace velmor
