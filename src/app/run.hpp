// The whole start of the program: process set-up, logging, the shell with its
// plugins and set-up hook, the compiled context, then the main loop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmor {

// Does not return while the application runs; returns its exit status.
int run();

// The value GST_PLUGIN_FEATURE_RANK must be given, or nothing when the
// current value stays (present and valid UTF-8, even when empty).
std::optional<std::string> gst_rank_override(const char* current);

// Text of debug-started.txt for a log directory.
std::string debug_started_text(const std::filesystem::path& log_dir);

}  // namespace velmor
