// desktop.log, the program's own log: one live file of at most kCapBytes and
// kArchives older ones (desktop.log.1 the newest), so that the log never
// holds more than five times the cap whatever is logged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmor::desktop_log {

inline constexpr const char* kFileName = "desktop.log";
inline constexpr std::uint64_t kCapBytes = 50'000'000;
inline constexpr std::size_t kArchives = 4;

}  // namespace velmor::desktop_log
