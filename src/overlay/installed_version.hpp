// "Use the installed version": the user abandons the over-the-air relay
// publish and the over-the-air interface and goes back to what the package
// installed.
#pragma once

#include <chrono>
#include <filesystem>

#include "overlay/overlay_spawn.hpp"

namespace velmor::sidecar_overlay {

inline constexpr std::string_view kInstalledVersionReason = "the user chose the installed version";

// Condemns the active relay publish (sidecar-ota/state.json) and quarantines
// the current interface version (ui-ota/quarantine.log, ui-ota/state.json);
// the two halves are independent. Never fails as a whole: each problem is
// logged and named in the choice's `failures`.
InstalledVersionChoice use_installed_version(const std::filesystem::path& relay_data_dir,
                                             std::chrono::system_clock::time_point now);

}  // namespace velmor::sidecar_overlay
