// What the installed package says about itself, for judging an over-the-air
// publish against it: admission facts when the package was built with them,
// else its compatibility stamps, and in both cases its version and build date.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "disclosure/host_disclosure.hpp"
#include "overlay/admission.hpp"

namespace velmor::sidecar_overlay {

// The compatibility stamps of a package built without admission facts.
struct PackagedStamps {
  std::string version;
  std::string build_date;
  std::int64_t protocol;
  std::string migration_identity;  // 64 hexadecimal digits
  std::string runtime_lock_hash;   // 64 hexadecimal digits
  bool operator==(const PackagedStamps&) const = default;
};

// The package's admission host from build-info.json, host-facts.json beside
// it and the running host's disclosure; nothing when build-info.json is
// unreadable or lacks complete admission facts.
std::optional<admission::AdmissionHost> packaged_admission_host(const std::filesystem::path& build_info,
                                                                const disclosure::HostDisclosure& host);

// The five stamps of build-info.json, or nothing unless all are well formed.
std::optional<PackagedStamps> read_packaged_stamps(const std::filesystem::path& build_info);

// Whether a publish (version, creation time) is older than the package
// (version, build date). Versions decide first; equal versions are decided by
// the texts of creation time and build date; an unreadable version is older.
bool is_below_package(std::string_view version, std::string_view created_at, std::string_view package_version,
                      const std::optional<std::string>& build_date);

}  // namespace velmor::sidecar_overlay
