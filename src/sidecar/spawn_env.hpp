// How the relay process is launched: program, arguments, working directory and
// environment, and the lookups around it (the data root, the node runtime, the
// host's time zone, NODE_PATH and PATH for the relay).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/user_environment.hpp"
#include "overlay/overlay_spawn.hpp"
#include "sidecar/config.hpp"

namespace velmor::sidecar {

// ---- host facts ------------------------------------------------------------------
// They read the environment through an EnvLookup (base/user_environment); the
// live one is environment_variable.

// The user's data directory joined with "velmor": $XDG_DATA_HOME when it is
// absolute, else $HOME/.local/share, else (HOME unset or empty) the account's
// home from the password database joined with .local/share, the same rule as
// the log directory's, else "velmor" under the working directory.
// The result is made absolute against `working_dir` so that the host and the
// relay (which runs elsewhere) mean the same directory; it stays relative only
// when the working directory is unknown. Computed anew on each call.
std::filesystem::path velmor_data_root(const EnvLookup& env, const std::optional<std::filesystem::path>& working_dir,
                                       const std::optional<std::filesystem::path>& account_home = std::nullopt);
// The same for this process (user_data_directory()): the password database
// is asked only when HOME and XDG_DATA_HOME name no directory.
std::filesystem::path velmor_data_root();

// <resources>/node/node when it exists.
std::optional<std::filesystem::path> find_bundled_node(const std::filesystem::path& resources_dir);

struct NodeProbe {
  std::function<bool(const std::filesystem::path&)> exists;
  std::optional<std::string> home;  // $HOME when set and valid UTF-8
  // Standard output of `which node` when it ran and exited with status 0.
  std::function<std::optional<std::string>()> which_node;
};
NodeProbe host_node_probe();
// /usr/bin/node, /usr/local/bin/node, ~/.nvm/current/bin/node,
// ~/.local/share/fnm/aliases/default/bin/node, then whatever `which node` says.
std::optional<std::filesystem::path> find_node(const NodeProbe& probe);
std::optional<std::filesystem::path> find_node();
// The first line of `which` output, "\r" and surrounding white space removed.
std::optional<std::filesystem::path> node_from_which_output(std::string_view output);
// Runs `which node` through the host's PATH.
std::optional<std::string> run_which_node();

// The IANA name of the host's time zone ("Europe/Berlin"): $TZ when it names a
// zone installed under <root>/usr/share/zoneinfo, else the target of
// <root>/etc/localtime, else <root>/etc/timezone.
std::optional<std::string> host_time_zone(const EnvLookup& env, const std::filesystem::path& root);
std::optional<std::string> host_time_zone();

// ---- search paths ----------------------------------------------------------------
enum class PathStyle { Unix, Windows };  // ":" and "/", or ";" and "\"

// <resources>/uv/bin in front of the inherited PATH; none when neither exists.
std::optional<std::string> build_sidecar_path(const std::optional<std::filesystem::path>& resources_dir,
                                              const std::optional<std::string>& inherited_path, PathStyle style);
// The NODE_PATH value; none for an empty list.
std::optional<std::string> join_node_paths_for(const std::vector<std::filesystem::path>& paths, PathStyle style);

// ---- environment and command -------------------------------------------------------
using EnvPair = std::pair<std::string, std::string>;
using EnvList = std::vector<EnvPair>;

inline constexpr std::string_view kAgentBundleVar = "velmor_AGENT_BUNDLE";

// What the relay environment reads from the host besides the configuration.
struct SpawnHost {
  std::filesystem::path data_root;
  std::optional<std::string> inherited_path;  // $PATH when set and valid UTF-8
  std::optional<std::string> time_zone;
};
SpawnHost current_spawn_host();

// The variables set for the relay, in their fixed order. Never fails; logs one
// WARN when the resources lack uv/bin.
EnvList env_vars_for(const SidecarConfig& config, const std::optional<sidecar_overlay::OverlaySpawn>& overlay,
                     const SpawnHost& host);

struct SpawnCommand {
  std::filesystem::path program;  // the node runtime
  std::vector<std::string> args;  // path bytes as they are, not re-encoded
  std::filesystem::path working_dir;
  // The relay inherits the host's whole environment; `env_set` goes on top in
  // order (replacing inherited values) and then `env_remove` is taken out.
  bool inherit_environment = true;
  EnvList env_set;
  std::vector<std::string> env_remove;
  // Standard input, output and error are always pipes.

  bool operator==(const SpawnCommand&) const = default;
};

// The StartFailed message when `bundle` is a bare root or empty.
inline constexpr std::string_view kBundleHasNoParent = "bundle has no parent dir";

// `node <bundle>` in the bundle's directory, or `node <args...> <entry>` in the
// overlay's relay directory. Fails only with kBundleHasNoParent.
Result<SpawnCommand> spawn_command(const SidecarConfig& config,
                                   const std::optional<sidecar_overlay::OverlaySpawn>& overlay, const SpawnHost& host);

// The final "NAME=value" block for the child from the inherited one.
std::vector<std::string> effective_environment(const SpawnCommand& command, const std::vector<std::string>& inherited);
// A copy of this process's environment as "NAME=value" entries.
std::vector<std::string> process_environment();

}  // namespace velmor::sidecar
