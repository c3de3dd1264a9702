// At every relay start: run the over-the-air publish the relay downloaded, or
// the relay bundle that came with the package?
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "disclosure/host_disclosure.hpp"
#include "overlay/overlay_spawn.hpp"

namespace velmor::sidecar_overlay {

// The plan for running the active publish, or the reason the packaged bundle
// runs instead (for the log; never an error). A publish runs only when it is
// active, not condemned, has not failed to boot three times, is compatible
// with this package and not older than it, has every listed file at its
// listed size and its node_modules in place, and its boot attempt has been
// recorded in sidecar-ota/state.json.
//
// `build_info` is the package's build-info.json (host-facts.json lies beside
// it); nothing when the package has no UI build directory.
std::expected<OverlaySpawn, std::string> resolve_spawn_at(const std::filesystem::path& relay_data_dir,
                                                          const std::optional<std::filesystem::path>& build_info,
                                                          const disclosure::HostDisclosure& host,
                                                          std::chrono::system_clock::time_point now);

}  // namespace velmor::sidecar_overlay
