// Shared pieces of the tests that run the fake relay (node) over real pipes:
// the bound on every wait, polling until something holds, node's full path,
// the fake relay's configuration and spawn host, and the record of what the
// relay loops asked of the desktop.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "sidecar/config.hpp"
#include "sidecar/spawn_env.hpp"
#include "support/temp_dir.hpp"

namespace velmor::sidecar::test {

// Waits are bounded generously and only prove that nothing hangs.
inline constexpr std::chrono::seconds kNoHang{60};

// Polls until `predicate` holds; false when it still does not after kNoHang.
template <class Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + kNoHang;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The node binary as a full path: VELMOR_NODE when it is one, else the first
// `node` on PATH.
inline std::filesystem::path node_path() {
  namespace fs = std::filesystem;
  const std::string node = velmor::testing::node_binary();
  if (node.find('/') != std::string::npos) return node;
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / node).c_str(), X_OK) == 0) return fs::path(dir) / node;
  }
  return "/usr/bin/node";
}

// The fake relay as the packaged bundle, its relay data below `dir`.
inline SidecarConfig fake_relay_config(const std::filesystem::path& dir) {
  SidecarConfig config;
  config.node = node_path();
  config.bundle = velmor::testing::fixture("fake-relay.cjs");
  config.data_dir = dir / "data" / "relay-data";
  return config;
}

// Spawn hosts with `root` as the data root and this process's PATH, no time zone.
inline std::function<SpawnHost()> spawn_host_at(std::filesystem::path root) {
  return [root = std::move(root)] {
    const char* path = std::getenv("PATH");
    return SpawnHost{.data_root = root,
                     .inherited_path = path ? std::optional<std::string>(path) : std::nullopt,
                     .time_zone = std::nullopt};
  };
}

// One call of a RelayHooks hook, as a recording hook notes it.
struct Call {
  std::string kind;  // error, info, tray, ready, secret, control, tabs
  std::string first;
  std::string second;
  bool operator==(const Call&) const = default;
  friend void PrintTo(const Call& call, std::ostream* out) {
    *out << call.kind << "(" << call.first << (call.second.empty() ? "" : ", " + call.second) << ")";
  }
};

}  // namespace velmor::sidecar::test
