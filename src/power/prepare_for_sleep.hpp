// Reading logind's PrepareForSleep signal on the monitor thread. Internal to
// the power module; apart from the thread so that tests can feed it bodies.
#pragma once

#include "base/result.hpp"
#include "power/power_monitor.hpp"

typedef struct _GVariant GVariant;

namespace velmor::power::linux_impl {

// The signal's one boolean, `start`: true before sleep, false after resume.
Result<bool> decode_prepare_for_sleep(GVariant* parameters);

// Ignores `start` true, reports `start` false to the handler with an INFO
// line, and logs a WARN for a body that is not one boolean.
void dispatch_prepare_for_sleep(WakeHandler& handler, GVariant* parameters);

}  // namespace velmor::power::linux_impl
