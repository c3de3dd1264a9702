// The relay configuration: which node runs the relay, where its bundles, the
// side-panel build and the packaged resources lie, where it keeps its data and
// which ports it serves. Resolved once at set-up, then fixed for the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "disclosure/host_disclosure.hpp"

namespace velmor::sidecar {

inline constexpr std::uint16_t kRelayPort = 3847;
inline constexpr std::uint16_t kRelayHttpsPort = 3848;
inline constexpr std::chrono::seconds kOverlayReadyTimeout{120};

struct SidecarConfig {
  std::filesystem::path node;  // empty when no runtime was found
  std::filesystem::path bundle;  // <relay dir>/server-bundle.cjs; its parent is the relay dir
  std::optional<std::filesystem::path> agent_bundle;
  std::filesystem::path data_dir;  // <data root>/relay-data, created by the relay start
  std::optional<std::filesystem::path> ui_dist;
  std::optional<std::filesystem::path> helpers_dir;  // never set by resolve_config
  std::optional<std::filesystem::path> resources_dir;
  std::optional<std::filesystem::path> models_dir;
  // What this host discloses to pages and to the relay's environment.
  disclosure::HostDisclosure host;
  std::chrono::seconds ready_timeout = kOverlayReadyTimeout;
  std::uint16_t port = kRelayPort;
  std::uint16_t https_port = kRelayHttpsPort;

  bool operator==(const SidecarConfig&) const = default;
};

// What resolve_config reads from the machine, so that tests can give it.
struct ConfigHost {
  std::optional<std::filesystem::path> resource_dir;  // the package's resources; none in a checkout
  std::optional<std::filesystem::path> working_dir;   // none when it cannot be read
  std::filesystem::path data_root;
  // Built by the caller (it needs the web engine's version); resolve_config
  // logs it and makes it the process's current disclosure.
  disclosure::HostDisclosure disclosure;
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& resources)> find_bundled_node;
  std::function<std::optional<std::filesystem::path>()> find_node;
};

// This process's facts: its working directory, the data root and the real
// node lookups, with the resource directory the shell reported (if any).
ConfigHost current_config_host(std::optional<std::filesystem::path> resource_dir);

// Ends start-up: neither the package nor a checkout holds the relay bundle.
inline constexpr std::string_view kRelayBundleMissing =
    "Cannot find dist/relay/server-bundle.cjs — run `npm run build:relay-bundles` first";

// Resolves the packaged layout first, then a development checkout found by
// walking up from the working directory. A missing node is logged and leaves
// `node` empty; a missing relay bundle is the only error (kRelayBundleMissing).
Result<SidecarConfig> resolve_config(const ConfigHost& host);

}  // namespace velmor::sidecar
