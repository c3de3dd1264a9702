/*
 * Builds the relay's configuration from a ConfigHost, which current_config_host fills from the
 * running process and tests can fill themselves. The node path comes from the bundled lookup, then
 * the PATH lookup. The relay directory is the packaged resources' relay directory if it holds
 * server-bundle.cjs; otherwise it is a checkout's dist/relay, searched upward from the working
 * directory. The side-panel build, models and agent bundle are then found relative to those
 * directories. resolve_config also logs the host disclosure and makes it the process's current
 * one.
 */
#include "sidecar/config.hpp"

#include <map>
#include <system_error>

#include "log/log.hpp"
#include "sidecar/spawn_env.hpp"

namespace velmor::sidecar {
namespace fs = std::filesystem;

namespace {

// {"key": "value", ...}, the map's debug form for the log.
std::string runtime_debug(const std::map<std::string, std::string>& facts) {
  std::string out = "{";
  for (const auto& [key, value] : facts) {
    // out starts as "{" (size 1), so the separator goes only before the second and later pairs:
    // {"a": "1", "b": "2"}.
    if (out.size() > 1) out += ", ";
    out += log::debug(key) + ": " + log::debug(value);
  }
  return out + "}";
}

// "Exists" means the metadata can be read: a dangling link does not exist.
bool config_path_exists(const fs::path& path) {
  std::error_code ec;
  // The error_code overload turns an unreadable path into false instead of throwing.
  return fs::exists(path, ec);
}

std::optional<fs::path> packaged_relay_dir(const std::optional<fs::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  fs::path relay = *resource_dir / "relay";
  if (config_path_exists(relay / "server-bundle.cjs")) return relay;
  return std::nullopt;
}

// A development checkout: the working directory or one of its ancestors holds
// dist/relay/server-bundle.cjs. Without a readable working directory only the
// relative path is tried.
std::optional<fs::path> checkout_relay_dir(const std::optional<fs::path>& working_dir) {
  fs::path dir = working_dir.value_or(fs::path());
  for (;;) {
    fs::path relay = dir / "dist" / "relay";
    if (config_path_exists(relay / "server-bundle.cjs")) return relay;
    // Starting from /home/u/src, this tries /home/u/src, /home/u, /home and / in turn. An empty
    // start tries only the relative dist/relay once.
    if (!dir.has_relative_path()) return std::nullopt;  // reached "/" (or the empty start)
    dir = dir.parent_path();
  }
}

fs::path resolve_node(const ConfigHost& host) {
  std::optional<fs::path> node;
  // The bundled lookup needs a resource directory; the PATH lookup is tried only when that gives
  // nothing.
  if (host.resource_dir && host.find_bundled_node) node = host.find_bundled_node(*host.resource_dir);
  if (!node && host.find_node) node = host.find_node();
  if (node) return *node;
  log::error(log::kApp,
             "Node.js not found — neither bundled with the app nor available on PATH. Install Node.js 18+ and restart "
             "Velmor.");
  // A missing node is logged, not failed: config.node stays empty and start-up goes on.
  return fs::path();
}

}  // namespace

ConfigHost current_config_host(std::optional<fs::path> resource_dir) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ConfigHost{
      .resource_dir = std::move(resource_dir),
      .working_dir = ec ? std::nullopt : std::optional<fs::path>(cwd),
      .data_root = velmor_data_root(),
      .find_bundled_node = [](const fs::path& resources) { return find_bundled_node(resources); },
      .find_node = [] { return find_node(); },
  };
}

Result<SidecarConfig> resolve_config(const ConfigHost& host) {
  SidecarConfig config;
  config.node = resolve_node(host);

  auto relay_dir = packaged_relay_dir(host.resource_dir);
  // A package's relay wins over a checkout's.
  if (!relay_dir) relay_dir = checkout_relay_dir(host.working_dir);
  if (!relay_dir) return fail(std::string(kRelayBundleMissing));
  config.bundle = *relay_dir / "server-bundle.cjs";

  if (host.resource_dir && config_path_exists(*host.resource_dir / "ui-dist")) {
    config.ui_dist = *host.resource_dir / "ui-dist";
  } else {
    // The directory holding the relay directory: `dist` in a checkout, the
    // resources themselves in a package without `ui-dist`.
    fs::path holder = config.bundle.parent_path().parent_path();
    if (config_path_exists(holder / "sidepanel.html")) config.ui_dist = holder;
  }

  config.resources_dir = host.resource_dir;
  if (host.resource_dir && config_path_exists(*host.resource_dir / "models")) config.models_dir = *host.resource_dir / "models";

  log::info(log::kApp, "Host disclosure",
            {log::field("platform", host.disclosure.platform), log::field("capabilities", host.disclosure.native.size()),
             log::display("runtime", runtime_debug(host.disclosure.runtime))});
  // Each call replaces the process-wide disclosure; config.host keeps its own copy.
  disclosure::set_current(host.disclosure);
  config.host = host.disclosure;

  if (fs::path agent = *relay_dir / "agent-bundle.cjs"; config_path_exists(agent)) config.agent_bundle = agent;
  config.data_dir = host.data_root / "relay-data";
  config.ready_timeout = kOverlayReadyTimeout;
  config.port = kRelayPort;
  config.https_port = kRelayHttpsPort;
  return config;
}

}  // namespace velmor::sidecar
