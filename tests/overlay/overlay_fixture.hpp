// Shared pieces of the overlay tests: instants, the log capture, and a relay
// data directory holding one publish that passes every check.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "disclosure/host_disclosure.hpp"
#include "overlay/spawn_decision.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace velmor::sidecar_overlay::test {

using nlohmann::json;
using velmor::testing::LogCapture;

inline std::chrono::system_clock::time_point at_ms(std::uint64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// 2026-01-10T00:00:00.000Z
inline constexpr std::uint64_t kNow = 1'768'003'200'000;
inline constexpr std::uint64_t kDay = 86'400'000;

// A relay data directory with the active publish "p1" (admission path: the
// package carries admission facts) whose every check passes.
class OverlayWorld {
 public:
  OverlayWorld() {
    state = json::parse(R"({"current":{"publishId":"p1","channel":"stable"},"highWater":{"stable":7}})");
    manifest = json::parse(R"({
      "kind": "sidecar-bundle", "version": "1.5.0", "createdAt": "2026-01-02T00:00:00.000Z",
      "publish": {"sequence": 7},
      "files": [{"path": "/server-bundle.cjs", "size": 5}, {"path": "/lib/util.cjs", "size": 3}],
      "compat": {"protocol": 3, "requires": {"native": ["linux:command.STOP"]}, "provides": {"migrations": ["m1"]}}})");
    build_info = json::parse(R"({"admission": 1, "version": "1.4.0", "buildDate": "2026-01-01T00:00:00.000Z",
      "protocol": 3, "migrationIds": ["m1"], "contractMigrationIds": ["m1"]})");
    host_facts = json::parse(R"({"externals": ["uv"], "node": "20.11.1"})");
    host.platform = "linux";
    host.native = {"linux:command.STOP"};
    dir.write("relay-data/sidecar-ota/p1/relay/server-bundle.cjs", "12345");
    dir.write("relay-data/sidecar-ota/p1/relay/lib/util.cjs", "abc");
    std::filesystem::create_directories(relay_dir() / "node_modules");
  }

  std::filesystem::path relay_data() const { return dir / "relay-data"; }
  std::filesystem::path relay_dir() const { return relay_data() / "sidecar-ota/p1/relay"; }
  std::filesystem::path state_file() const { return relay_data() / "sidecar-ota/state.json"; }
  std::filesystem::path build_info_path() const { return dir / "ui-dist/build-info.json"; }
  std::filesystem::path temporary_of(const std::filesystem::path& target) const {
    return target.string() + "." + std::to_string(::getpid()) + ".tmp";
  }

  // Writes the files from the members (a discarded value writes nothing).
  void save() const {
    if (!state.is_discarded()) dir.write("relay-data/sidecar-ota/state.json", state.dump());
    if (!manifest.is_discarded()) dir.write("relay-data/sidecar-ota/p1/manifest.json", manifest.dump());
    if (!build_info.is_discarded()) dir.write("ui-dist/build-info.json", build_info.dump());
    if (!host_facts.is_discarded()) dir.write("ui-dist/host-facts.json", host_facts.dump());
  }

  // Decides on what is on disk; call save() first to store the members.
  std::expected<OverlaySpawn, std::string> decide(std::uint64_t now = kNow, bool with_build_info = true) const {
    return resolve_spawn_at(relay_data(), with_build_info ? std::optional(build_info_path()) : std::nullopt, host,
                            at_ms(now));
  }

  json saved_state() const { return json::parse(dir.read("relay-data/sidecar-ota/state.json")); }

  velmor::testing::TempDir dir;
  json state, manifest, build_info, host_facts;
  disclosure::HostDisclosure host;
};

}  // namespace velmor::sidecar_overlay::test
