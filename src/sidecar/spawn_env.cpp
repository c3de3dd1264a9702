/*
 * Works out what a relay launch needs from the host: the velmor data root, a node runtime, the
 * time zone, and the NODE_PATH and PATH values. With the configuration, these become a
 * SpawnCommand. current_spawn_host gathers the live host facts, env_vars_for and spawn_command use
 * them, and effective_environment applies the command's set and remove lists to the copy that
 * process_environment takes. Most lookups take their probes (an EnvLookup, a NodeProbe, a root
 * directory) as parameters, and each has a no-argument form bound to this process.
 */
#include "sidecar/spawn_env.hpp"

#include <glib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "log/log.hpp"
#include "base/signal_mask.hpp"
#include "base/user_environment.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace velmor::sidecar {
namespace fs = std::filesystem;

namespace {

// "Exists" here means the metadata can be read: a dangling link does not exist.
bool path_exists(const fs::path& path) {
  // The error_code overload: a path whose status cannot be read answers false instead of throwing.
  std::error_code ec;
  return fs::exists(path, ec);
}

// Path bytes go through utf8_lossy, so a path is turned into text rather than refused.
std::string text_of(const fs::path& path) { return utf8_lossy(path.native()); }

std::optional<std::string> valid_text(std::optional<std::string> value) {
  // A value with a UTF-8 error is treated as unset, unlike paths, which are converted.
  if (value && find_utf8_error(*value)) return std::nullopt;
  return value;
}

// Like a path's parent in the relay's own terms: a bare root or an empty path
// has none.
std::optional<fs::path> parent_of(const fs::path& path) {
  // Example: "/" and "" give none, while "relay.js" gives an empty parent path rather than none.
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  // Example: "  UTC\n" gives "UTC". Empty or all-space text gives an empty view.
  return text.substr(first, last - first + 1);
}

// A zone identifier such as "Europe/Berlin" or "UTC": relative, no "." or ".."
// components, only the characters zone names use.
bool is_zone_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  const bool chars_ok = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '+' || c == '/' || c == '.';
  });
  if (!chars_ok) return false;
  std::size_t start = 0;
  // Checks each slash-separated component. After the last one, start becomes size + 1 and the loop
  // ends. Example: "Europe//Berlin" is refused for its empty part, and "a/../b" is refused for
  // "..".
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const auto part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The zone named by a path into a zoneinfo tree, such as
// "../usr/share/zoneinfo/posix/Europe/Berlin".
std::optional<std::string> zone_from_zoneinfo_path(std::string_view path) {
  constexpr std::string_view kMarker = "zoneinfo/";
  // rfind takes the last "zoneinfo/". Example: "../usr/share/zoneinfo/posix/Europe/Berlin" leaves
  // "posix/Europe/Berlin" here, and "Europe/Berlin" once the loop strips the variant.
  const auto at = path.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = path.substr(at + kMarker.size());
  for (std::string_view variant : {"posix/", "right/"}) {
    if (name.starts_with(variant)) name.remove_prefix(variant.size());
  }
  if (!is_zone_name(name)) return std::nullopt;
  return std::string(name);
}

}  // namespace

// ---- host facts ------------------------------------------------------------------

namespace {

fs::path data_root_in(const std::optional<fs::path>& data_dir, const std::optional<fs::path>& working_dir) {
  // Example: a data directory of /home/u/.local/share gives /home/u/.local/share/velmor. Without
  // one, the relative "velmor" is joined to the working directory, and it stays relative when that
  // is unknown as well.
  fs::path root = data_dir ? *data_dir / "velmor" : fs::path("velmor");
  if (root.is_relative() && working_dir) root = *working_dir / root;
  return root;
}

}  // namespace

fs::path velmor_data_root(const EnvLookup& env, const std::optional<fs::path>& working_dir,
                          const std::optional<fs::path>& account_home) {
  return data_root_in(user_data_directory(env, account_home), working_dir);
}

fs::path velmor_data_root() {
  std::error_code ec;
  // A failed current_path leaves the working directory unknown, so the root may stay relative.
  fs::path cwd = fs::current_path(ec);
  // Through the process's own rule, which asks the password database (a
  // lookup that may go to the network) only when the environment names no
  // directory: every tray menu rebuild reads the Home Hub record from here,
  // on the main thread.
  return data_root_in(user_data_directory(), ec ? std::nullopt : std::optional<fs::path>(cwd));
}

std::optional<fs::path> find_bundled_node(const fs::path& resources_dir) {
  fs::path node = resources_dir / "node" / "node";
  if (path_exists(node)) return node;
  return std::nullopt;
}

NodeProbe host_node_probe() {
  return NodeProbe{
      .exists = path_exists,
      .home = valid_text(environment_variable("HOME")),
      .which_node = run_which_node,
  };
}

std::optional<fs::path> find_node(const NodeProbe& probe) {
  // The fixed locations are tried first, in this order. `which` runs only when none of them
  // exists, so a PATH entry never wins over /usr/bin/node.
  std::vector<fs::path> candidates = {"/usr/bin/node", "/usr/local/bin/node"};
  // The home candidates are added only when the probe has HOME; host_node_probe gives it only when
  // it is set and valid UTF-8.
  if (probe.home) {
    candidates.emplace_back(*probe.home + "/.nvm/current/bin/node");
    candidates.emplace_back(*probe.home + "/.local/share/fnm/aliases/default/bin/node");
  }
  for (const auto& candidate : candidates) {
    if (probe.exists(candidate)) return candidate;
  }
  // A probe without a which_node function gives none once the fixed candidates miss.
  if (!probe.which_node) return std::nullopt;
  auto output = probe.which_node();
  if (!output) return std::nullopt;
  // The path `which` prints is taken as it is, without the exists check the fixed candidates get.
  return node_from_which_output(*output);
}

std::optional<fs::path> find_node() { return find_node(host_node_probe()); }

std::optional<fs::path> node_from_which_output(std::string_view output) {
  const std::string text = utf8_lossy(output);
  std::string_view line = text;
  // Only the first line counts, and a trailing CR is cut before trimming. Example:
  // "/opt/n/bin/node\r\n/other" gives /opt/n/bin/node, and output of only white space gives none.
  if (auto newline = line.find('\n'); newline != std::string_view::npos) line = line.substr(0, newline);
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = trim_ascii_space(line);
  if (line.empty()) return std::nullopt;
  return fs::path(std::string(line));
}

std::optional<std::string> run_which_node() {
  // An argument vector, not a shell line: nothing here is interpreted.
  gchar* argv[] = {const_cast<gchar*>("which"), const_cast<gchar*>("node"), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint wait_status = 0;
  GError* error = nullptr;
  // G_SPAWN_SEARCH_PATH finds `which` through this process's PATH. clear_signal_mask_in_child is
  // passed as the child setup function, which GLib runs in the child before exec.
  const gboolean ran =
      g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, clear_signal_mask_in_child, nullptr, &out, &err,
                   &wait_status, &error);
  std::optional<std::string> result;
  // Output counts only for a normal exit with status 0. A failed spawn, a death by signal or a
  // non-zero status gives none.
  if (ran && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0 && out != nullptr) result = std::string(out);
  // The error and both buffers are released on every path; these GLib calls accept null.
  g_clear_error(&error);
  g_free(out);
  g_free(err);
  return result;
}

std::optional<std::string> host_time_zone(const EnvLookup& env, const fs::path& root) {
  // The user's own TZ wins: overriding it with the system zone would give the
  // relay a different clock from the host's.
  if (auto tz = env("TZ"); tz && !tz->empty()) {
    std::string_view name = *tz;
    // A leading ':' is dropped. An absolute TZ counts only if it points into a zoneinfo tree, and
    // a bare name only if it passes is_zone_name and exists under root. Anything else, a POSIX
    // rule string with commas for example, falls through to the system files rather than returning
    // none.
    if (name.starts_with(':')) name.remove_prefix(1);
    if (name.starts_with('/')) {
      if (auto zone = zone_from_zoneinfo_path(name)) return zone;
    } else if (is_zone_name(name) && path_exists(root / "usr/share/zoneinfo" / name)) {
      return std::string(name);
    }
  }
  std::error_code ec;
  // read_symlink fails when etc/localtime is a plain file, so such a host falls through to
  // etc/timezone.
  const fs::path target = fs::read_symlink(root / "etc/localtime", ec);
  if (!ec) {
    if (auto zone = zone_from_zoneinfo_path(target.native())) return zone;
  }
  // Only the first line is read, and it is trimmed. Example: "Europe/Berlin\n" gives
  // "Europe/Berlin". Unlike TZ, it is not checked against the zoneinfo tree.
  std::ifstream in(root / "etc/timezone");
  std::string line;
  if (in && std::getline(in, line)) {
    const auto name = trim_ascii_space(line);
    if (is_zone_name(name)) return std::string(name);
  }
  return std::nullopt;
}

// Root "/" makes the joins above read /usr/share/zoneinfo, /etc/localtime and /etc/timezone.
std::optional<std::string> host_time_zone() { return host_time_zone(environment_variable, "/"); }

// ---- search paths ----------------------------------------------------------------

std::optional<std::string> build_sidecar_path(const std::optional<fs::path>& resources_dir,
                                              const std::optional<std::string>& inherited_path, PathStyle style) {
  // Both separators follow the style argument, not the platform of the build.
  const char separator = style == PathStyle::Unix ? '/' : '\\';
  const char list_separator = style == PathStyle::Unix ? ':' : ';';
  const bool has_inherited = inherited_path && !inherited_path->empty();
  // Without resources, the inherited PATH passes through unchanged; an empty inherited PATH counts
  // as absent.
  if (!resources_dir) {
    if (has_inherited) return inherited_path;
    return std::nullopt;
  }
  std::string dir = text_of(*resources_dir);
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  // Trailing separators of either kind were stripped above, so "/opt/r/" and "/opt/r" both give
  // "/opt/r/uv/bin". With PATH "/usr/bin", the result is "/opt/r/uv/bin:/usr/bin".
  dir += separator;
  dir += "uv";
  dir += separator;
  dir += "bin";
  if (has_inherited) return dir + list_separator + *inherited_path;
  return dir;
}

std::optional<std::string> join_node_paths_for(const std::vector<fs::path>& paths, PathStyle style) {
  if (paths.empty()) return std::nullopt;
  const char list_separator = style == PathStyle::Unix ? ':' : ';';
  std::string joined;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) joined += list_separator;
    joined += text_of(paths[i]);
  }
  return joined;
}

// ---- environment and command -------------------------------------------------------

SpawnHost current_spawn_host() {
  // Each field is read afresh on every call.
  return SpawnHost{
      .data_root = velmor_data_root(),
      .inherited_path = valid_text(environment_variable("PATH")),
      .time_zone = host_time_zone(),
  };
}

EnvList env_vars_for(const SidecarConfig& config, const std::optional<sidecar_overlay::OverlaySpawn>& overlay,
                     const SpawnHost& host) {
  EnvList env;
  const auto set_path = [&env](std::string name, const std::optional<fs::path>& value) {
    if (value) env.emplace_back(std::move(name), text_of(*value));
  };

  // Order matters: effective_environment lets a later entry with the same name replace an earlier
  // one. So config.host.env_vars() can replace anything set above it, and the variables set after
  // it replace its own.
  env.emplace_back("PORT", std::to_string(config.port));
  env.emplace_back("HTTPS_PORT", std::to_string(config.https_port));
  env.emplace_back("velmor_DATA_DIR", text_of(config.data_dir));

  // The packaged bundle's modules serve over-the-air relays too; those bring
  // their own node_modules beside their entry as well.
  std::vector<fs::path> module_dirs;
  // The packaged bundle's node_modules comes first in NODE_PATH, even for an overlay. The data
  // root's node_modules is added only when it exists.
  if (auto relay_dir = parent_of(config.bundle)) module_dirs.push_back(*relay_dir / "node_modules");
  if (fs::path data_root_modules = host.data_root / "node_modules"; path_exists(data_root_modules)) {
    module_dirs.push_back(data_root_modules);
  }
  if (auto node_path = join_node_paths_for(module_dirs, PathStyle::Unix)) env.emplace_back("NODE_PATH", *node_path);

  // An overlay gets no agent-bundle variable from the configuration; spawn_command also removes
  // any inherited one.
  if (!overlay) set_path(std::string(kAgentBundleVar), config.agent_bundle);
  for (auto& pair : config.host.env_vars()) env.push_back(std::move(pair));
  set_path("velmor_UI_DIST", config.ui_dist);
  set_path("velmor_HELPERS_DIR", config.helpers_dir);
  set_path("velmor_RESOURCES_DIR", config.resources_dir);
  set_path("velmor_MODELS_DIR", config.models_dir);
  if (host.time_zone) env.emplace_back("TZ", *host.time_zone);
  env.emplace_back("velmor_HOST_OS", "linux");

  // uv/bin goes in front of PATH only when it exists. Otherwise the WARN is logged and the
  // inherited PATH is used. When that is absent too, PATH is left out of the list and the child's
  // environment keeps whatever PATH entry it inherits.
  std::optional<fs::path> uv_resources;
  if (config.resources_dir) {
    if (path_exists(*config.resources_dir / "uv" / "bin")) {
      uv_resources = config.resources_dir;
    } else {
      log::warn(log::kSidecar, "bundled uv/bin not found in resources — uvx-based MCP servers will need a system uv",
                {log::field("resources", *config.resources_dir)});
    }
  }
  if (auto path = build_sidecar_path(uv_resources, host.inherited_path, PathStyle::Unix)) {
    env.emplace_back("PATH", *path);
  }
  return env;
}

Result<SpawnCommand> spawn_command(const SidecarConfig& config,
                                   const std::optional<sidecar_overlay::OverlaySpawn>& overlay, const SpawnHost& host) {
  SpawnCommand command;
  command.program = config.node;
  // An overlay runs node with its own arguments and then its entry, in its relay_dir. The packaged
  // bundle runs node with the bundle path alone. Example: /opt/v/relay/server.js runs in
  // /opt/v/relay.
  if (overlay) {
    command.args = overlay->args;
    command.args.push_back(overlay->entry.native());
    command.working_dir = overlay->relay_dir;
  } else {
    auto relay_dir = parent_of(config.bundle);
    // The only failure: a bundle path that is a bare root or empty.
    if (!relay_dir) return fail(std::string(kBundleHasNoParent));
    command.args.push_back(config.bundle.native());
    command.working_dir = *relay_dir;
  }
  command.env_set = env_vars_for(config, overlay, host);
  // An over-the-air relay carries its own agent code; a value inherited from
  // the host's environment must not point it at the packaged one.
  if (overlay) command.env_remove.emplace_back(kAgentBundleVar);
  return command;
}

std::vector<std::string> effective_environment(const SpawnCommand& command,
                                               const std::vector<std::string>& inherited) {
  std::vector<std::string> env;
  // With inheritance off, the child gets only env_set, and env_remove applies to that alone.
  if (command.inherit_environment) env = inherited;
  // An entry without '=' counts as all name.
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  const auto drop = [&](std::string_view name) {
    std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == name; });
  };
  for (const auto& [name, value] : command.env_set) {
    std::string entry = name + "=" + value;
    // The first match is replaced in place, which keeps the inherited order.
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return name_of(e) == name; });
    if (same == env.end()) {
      env.push_back(std::move(entry));
    } else {
      *same = std::move(entry);
      // Any later duplicate of the name would shadow the value for some readers.
      env.erase(std::remove_if(same + 1, env.end(), [&](const std::string& e) { return name_of(e) == name; }),
                env.end());
    }
  }
  // Removal comes last, so env_remove wins over env_set for the same name.
  for (const auto& name : command.env_remove) drop(name);
  return env;
}

std::vector<std::string> process_environment() {
  std::vector<std::string> env;
  // Entries are copied at call time; a null environ gives an empty list.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

}  // namespace velmor::sidecar
