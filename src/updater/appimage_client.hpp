// The update client of an AppImage installation: the manifest from the
// endpoint, the package streamed beside the running AppImage while it is
// hashed, the minisign signature checked, and only then the AppImage replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "updater/settings.hpp"
#include "updater/update_check.hpp"

namespace velmor::updater {

inline constexpr std::uint64_t kMaxPackageBytes = 1024ull * 1024 * 1024;

// Fails when the program runs from no AppImage (`appimage` is $APPIMAGE), when
// the public key or the endpoint is unusable.
Result<std::unique_ptr<UpdateClient>> make_appimage_client(const UpdaterSettings& settings,
                                                           std::string current_version,
                                                           const std::optional<std::string>& appimage);

}  // namespace velmor::updater
