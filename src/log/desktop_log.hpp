// desktop.log, the program's own log: one live file of at most kCapBytes and
// kArchives older ones (desktop.log.1 the newest), so that the log never
// holds more than five times the cap whatever is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/result.hpp"
#include "log/size_rotating_writer.hpp"

namespace velmor::desktop_log {

inline constexpr const char* kFileName = "desktop.log";
inline constexpr std::uint64_t kCapBytes = 50'000'000;
inline constexpr std::size_t kArchives = 4;

// The writer of desktop.log in `dir`, with the cap and archives above: the
// one call the program opens its log with.
Result<std::unique_ptr<SizeRotatingWriter>> open(const std::filesystem::path& dir);

}  // namespace velmor::desktop_log
