/*
 * Tests what the relay sidecar launch is built from: the ordered environment list, the command and
 * its working directory, merging that list into an inherited environment, the data root, finding a
 * node executable and reading the host time zone. Host facts come in through SpawnHost, EnvLookup
 * lambdas, NodeProbe callbacks or a temporary root, so most cases never read the real machine.
 * ScopedEnv covers the few tests that read this process's own environment. env_vars_for yields the
 * name/value list, spawn_command wraps it in a SpawnCommand, and effective_environment applies
 * that command to NAME=value strings.
 */
#include "sidecar/spawn_env.hpp"

#include "log/log_directory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>

#include "support/log_capture.hpp"
#include "support/password_lookups.hpp"
#include "support/temp_dir.hpp"

namespace velmor::sidecar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using sidecar_overlay::OverlaySpawn;
using velmor::testing::LogCapture;
using velmor::testing::TempDir;

// Sets (or unsets) one variable of this process and restores it afterwards.
class ScopedEnv {
 public:
  // Saves the old value before overwriting so the destructor can restore it, or unset the variable
  // if it had none. Only the name pointer is kept, so the string passed in must outlive the
  // object.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) previous_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { previous_ ? ::setenv(name_, previous_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// Wraps a fixed map as an EnvLookup; a name missing from the map yields nullopt, which keeps
// "unset" apart from "set to empty".
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// EnvList is an ordered list of pairs, not a map, so this scans and returns the first value with
// that name, or nullopt.
std::optional<std::string> lookup(const EnvList& env, std::string_view name) {
  for (const auto& [n, v] : env) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Names only, in list order, so ElementsAre can pin the order without the values.
std::vector<std::string> names_of(const EnvList& env) {
  std::vector<std::string> names;
  for (const auto& pair : env) names.push_back(pair.first);
  return names;
}

// Lays the node and bundle out under one resources dir as a packaged install would. Ports are left
// at their defaults, which the expected lists show as 3847 and 3848. The bundle's parent,
// res/relay, is where the working directory and the first NODE_PATH entry come from.
SidecarConfig packaged_config(const fs::path& res) {
  SidecarConfig config;
  config.node = res / "node/node";
  config.bundle = res / "relay/server-bundle.cjs";
  config.data_dir = "/data/velmor/relay-data";
  return config;
}

// ---- environment ---------------------------------------------------------------------

TEST(EnvVarsFor, EveryVariableInItsFixedOrder) {
  // Every optional path is set, the data root has node_modules and resources has uv/bin, so every
  // variable appears; comparing the whole list pins both values and order.
  TempDir tmp;
  fs::create_directories(tmp / "res/uv/bin");
  fs::create_directories(tmp / "root/node_modules");
  SidecarConfig config = packaged_config(tmp / "res");
  config.agent_bundle = tmp / "res/relay/agent-bundle.cjs";
  config.ui_dist = tmp / "res/ui-dist";
  config.helpers_dir = tmp / "helpers";
  config.resources_dir = tmp / "res";
  config.models_dir = tmp / "res/models";
  // Capabilities and versions are written as a JSON array and a JSON object into their two
  // variables.
  config.host = disclosure::HostDisclosure{"linux", {"linux:command.get_app_version"}, {{"webview", "2.50.6"}}};
  const SpawnHost host{.data_root = tmp / "root", .inherited_path = "/usr/bin:/bin", .time_zone = "Europe/Berlin"};

  const EnvList env = env_vars_for(config, std::nullopt, host);

  // NODE_PATH trace: res/relay plus "/node_modules", then root/node_modules because it exists,
  // joined with ':'. PATH puts res/uv/bin before the inherited PATH.
  const std::string res = (tmp / "res").string();
  EXPECT_EQ(env, (EnvList{
                     {"PORT", "3847"},
                     {"HTTPS_PORT", "3848"},
                     {"velmor_DATA_DIR", "/data/velmor/relay-data"},
                     {"NODE_PATH", res + "/relay/node_modules:" + (tmp / "root/node_modules").string()},
                     {"velmor_AGENT_BUNDLE", res + "/relay/agent-bundle.cjs"},
                     {"VELMOR_HOST_PLATFORM", "linux"},
                     {"VELMOR_HOST_CAPABILITIES", "[\"linux:command.get_app_version\"]"},
                     {"VELMOR_HOST_VERSIONS", "{\"webview\":\"2.50.6\"}"},
                     {"velmor_UI_DIST", res + "/ui-dist"},
                     {"velmor_HELPERS_DIR", (tmp / "helpers").string()},
                     {"velmor_RESOURCES_DIR", res},
                     {"velmor_MODELS_DIR", res + "/models"},
                     {"TZ", "Europe/Berlin"},
                     {"velmor_HOST_OS", "linux"},
                     {"PATH", res + "/uv/bin:/usr/bin:/bin"},
                 }));
}

TEST(EnvVarsFor, OptionalVariablesAreLeftOut) {
  // No data-root node_modules, no optional paths, no time zone, no PATH.
  SidecarConfig config = packaged_config("/pkg");
  const SpawnHost host{.data_root = "/nonexistent/velmor", .inherited_path = std::nullopt, .time_zone = std::nullopt};

  // The host variables still appear with a default host, but all the optional ones are left out.
  const EnvList env = env_vars_for(config, std::nullopt, host);

  EXPECT_THAT(names_of(env),
              ElementsAre("PORT", "HTTPS_PORT", "velmor_DATA_DIR", "NODE_PATH", "VELMOR_HOST_PLATFORM",
                          "VELMOR_HOST_CAPABILITIES", "VELMOR_HOST_VERSIONS", "velmor_HOST_OS"));
  // The relay's node_modules entry is added without checking that it exists ("/pkg" does not),
  // while the data-root entry appears only when present, which "/nonexistent" rules out.
  EXPECT_EQ(lookup(env, "NODE_PATH"), "/pkg/relay/node_modules") << "exactly one entry, existence not tested";
}

TEST(EnvVarsFor, OverlayLeavesOutTheAgentBundleButKeepsThePackagedModules) {
  SidecarConfig config = packaged_config("/pkg");
  config.agent_bundle = "/pkg/relay/agent-bundle.cjs";
  const OverlaySpawn overlay{.publish_id = "p1", .relay_dir = "/ota/p1/relay", .entry = "/ota/p1/relay/e.cjs", .args = {}};

  // The overlay's relay_dir does not feed NODE_PATH; it still names the packaged relay's
  // node_modules.
  const EnvList env = env_vars_for(config, overlay, SpawnHost{.data_root = "/nonexistent"});

  EXPECT_EQ(lookup(env, "velmor_AGENT_BUNDLE"), std::nullopt);
  EXPECT_EQ(lookup(env, "NODE_PATH"), "/pkg/relay/node_modules");
}

TEST(EnvVarsFor, PathCases) {
  TempDir tmp;
  fs::create_directories(tmp / "with-uv/uv/bin");
  fs::create_directories(tmp / "without-uv");
  struct Case {
    const char* name;
    std::optional<fs::path> resources;
    std::optional<std::string> inherited;
    std::optional<std::string> expected;
    bool warns;
  };
  const std::string with_uv = (tmp / "with-uv").string();
  // A warning comes only when a resources dir is given without uv/bin, and then the inherited PATH
  // passes through unchanged. An empty inherited PATH yields uv/bin alone, with no trailing ':'.
  const Case cases[] = {
      {"uv first", tmp / "with-uv", "/usr/bin", with_uv + "/uv/bin:/usr/bin", false},
      {"uv alone when PATH is empty", tmp / "with-uv", "", with_uv + "/uv/bin", false},
      {"resources without uv/bin", tmp / "without-uv", "/usr/bin:/bin", "/usr/bin:/bin", true},
      {"no resources, no PATH", std::nullopt, std::nullopt, std::nullopt, false},
      {"no resources, inherited PATH", std::nullopt, "/bin", "/bin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop so each case sees only its own log lines.
    LogCapture logs;
    SidecarConfig config = packaged_config("/pkg");
    config.resources_dir = c.resources;

    const EnvList env =
        env_vars_for(config, std::nullopt, SpawnHost{.data_root = "/nonexistent", .inherited_path = c.inherited});

    EXPECT_EQ(lookup(env, "PATH"), c.expected);
    const std::vector<std::string> lines = logs.lines();
    if (c.warns) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], HasSubstr(" WARN velmor_lib::sidecar: bundled uv/bin not found in resources — "
                                      "uvx-based MCP servers will need a system uv resources=\"" +
                                      (tmp / "without-uv").string() + "\""));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(BuildSidecarPath, Table) {
  struct Case {
    std::optional<fs::path> resources;
    std::optional<std::string> inherited;
    PathStyle style;
    std::optional<std::string> expected;
  };
  // Trailing separators on the resources dir are trimmed before uv/bin is appended: "/r//" gives
  // "/r/uv/bin", and in Unix style a trailing backslash goes too ("/r/\\" plus "/b" gives
  // "/r/uv/bin:/b"). An empty inherited PATH counts as none: with no resources both give nullopt.
  // Windows style joins with '\\' and ';'.
  const Case cases[] = {
      {fs::path("/opt/app/res/"), "/usr/bin:/bin", PathStyle::Unix, "/opt/app/res/uv/bin:/usr/bin:/bin"},
      {fs::path("/r//"), "", PathStyle::Unix, "/r/uv/bin"},
      {fs::path("/r"), std::nullopt, PathStyle::Unix, "/r/uv/bin"},
      {fs::path("/r/\\"), "/b", PathStyle::Unix, "/r/uv/bin:/b"},
      {std::nullopt, "", PathStyle::Unix, std::nullopt},
      {std::nullopt, std::nullopt, PathStyle::Unix, std::nullopt},
      {std::nullopt, "/usr/bin", PathStyle::Unix, "/usr/bin"},
      {fs::path("C:\\app\\res\\"), "C:\\w;C:\\x", PathStyle::Windows, "C:\\app\\res\\uv\\bin;C:\\w;C:\\x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resources.value_or("(none)").string() + " | " + c.inherited.value_or("(none)"));
    EXPECT_EQ(build_sidecar_path(c.resources, c.inherited, c.style), c.expected);
  }
}

TEST(JoinNodePathsFor, Table) {
  // No entries gives nullopt rather than an empty string; the separator follows the style. A byte
  // that is not valid UTF-8 becomes U+FFFD.
  EXPECT_EQ(join_node_paths_for({}, PathStyle::Unix), std::nullopt);
  EXPECT_EQ(join_node_paths_for({"/a/node_modules"}, PathStyle::Unix), "/a/node_modules");
  EXPECT_EQ(join_node_paths_for({"/a", "/b"}, PathStyle::Unix), "/a:/b");
  EXPECT_EQ(join_node_paths_for({"a", "b"}, PathStyle::Windows), "a;b");
  EXPECT_EQ(join_node_paths_for({fs::path("/x\xff")}, PathStyle::Unix), "/x\xEF\xBF\xBD") << "invalid UTF-8 -> U+FFFD";
}

// ---- command --------------------------------------------------------------------------

TEST(SpawnCommand, PackagedBundleRunsInItsDirectory) {
  // Packaged run: program is config.node, the only argument is the bundle, the working directory
  // is the bundle's parent, and the child inherits this environment with env_vars_for's list on
  // top and nothing removed.
  const SidecarConfig config = packaged_config("/pkg");

  auto command = spawn_command(config, std::nullopt, SpawnHost{.data_root = "/nonexistent"});

  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->program, fs::path("/pkg/node/node"));
  EXPECT_THAT(command->args, ElementsAre("/pkg/relay/server-bundle.cjs"));
  EXPECT_EQ(command->working_dir, fs::path("/pkg/relay"));
  EXPECT_TRUE(command->inherit_environment);
  EXPECT_TRUE(command->env_remove.empty());
  EXPECT_EQ(command->env_set, env_vars_for(config, std::nullopt, SpawnHost{.data_root = "/nonexistent"}));
}

TEST(SpawnCommand, OverlayArgumentsComeBeforeTheEntry) {
  SidecarConfig config = packaged_config("/pkg");
  config.agent_bundle = "/pkg/relay/agent-bundle.cjs";
  const OverlaySpawn overlay{
      .publish_id = "p1", .relay_dir = "/ota/p1/relay", .entry = "/ota/p1/relay/main.cjs", .args = {"--a", "--b=1"}};

  // Overlay arguments come first and the entry path last; the working directory becomes relay_dir.
  // The agent bundle variable is listed in env_remove, not only left out of env_set.
  auto command = spawn_command(config, overlay, SpawnHost{.data_root = "/nonexistent"});

  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->program, fs::path("/pkg/node/node"));
  EXPECT_THAT(command->args, ElementsAre("--a", "--b=1", "/ota/p1/relay/main.cjs"));
  EXPECT_EQ(command->working_dir, fs::path("/ota/p1/relay"));
  EXPECT_THAT(command->env_remove, ElementsAre("velmor_AGENT_BUNDLE"));

  // Even a value inherited from the host does not reach the relay.
  const auto env = effective_environment(*command, {"velmor_AGENT_BUNDLE=/host/agent.cjs", "HOME=/home/u"});
  EXPECT_THAT(env, ::testing::Not(::testing::Contains(HasSubstr("velmor_AGENT_BUNDLE"))));
  EXPECT_THAT(env, ::testing::Contains("HOME=/home/u"));
}

TEST(SpawnCommand, BundleWithoutParentFails) {
  // Both the root path and the empty path give the same error, so no command is built.
  for (const char* bundle : {"/", ""}) {
    SCOPED_TRACE(bundle);
    SidecarConfig config = packaged_config("/pkg");
    config.bundle = bundle;
    auto command = spawn_command(config, std::nullopt, SpawnHost{.data_root = "/nonexistent"});
    ASSERT_FALSE(command.has_value());
    EXPECT_EQ(command.error().text(), "bundle has no parent dir");
  }
}

TEST(SpawnCommand, PathBytesAreNotReencoded) {
  SidecarConfig config = packaged_config("/pkg");
  config.bundle = "/pkg/r\xff/server-bundle.cjs";
  // The argument keeps the raw bytes, while NODE_PATH, being text, gets U+FFFD in place of the
  // invalid byte.
  auto command = spawn_command(config, std::nullopt, SpawnHost{.data_root = "/nonexistent"});
  ASSERT_TRUE(command.has_value());
  EXPECT_THAT(command->args, ElementsAre("/pkg/r\xff/server-bundle.cjs"));
  EXPECT_EQ(lookup(command->env_set, "NODE_PATH"), "/pkg/r\xEF\xBF\xBD/node_modules") << "environment values are text";
}

TEST(EffectiveEnvironment, SetsOnTopOfTheInheritedEnvironment) {
  SpawnCommand command;
  command.env_set = {{"PORT", "3847"}, {"PATH", "/r/uv/bin:/bin"}};
  command.env_remove = {"GONE"};

  // Inherited entries stay unless env_remove or env_set names them. Both PORT=1 and PORT=2 give
  // way to one PORT=3847, and the new PATH is added. "EMPTY=" survives as a present variable with
  // an empty value. The order of the result is not pinned here.
  const auto env = effective_environment(command, {"HOME=/h", "PORT=1", "GONE=x", "PORT=2", "EMPTY="});

  EXPECT_THAT(env, UnorderedElementsAre("HOME=/h", "PORT=3847", "EMPTY=", "PATH=/r/uv/bin:/bin"));

  command.inherit_environment = false;
  // With inheritance off only env_set remains, in its own order.
  EXPECT_THAT(effective_environment(command, {"HOME=/h"}), ElementsAre("PORT=3847", "PATH=/r/uv/bin:/bin"));
}

TEST(ProcessEnvironment, CopiesThisProcessEnvironment) {
  ScopedEnv marker("VELMOR_SPAWN_ENV_TEST", "yes");
  EXPECT_THAT(process_environment(), ::testing::Contains("VELMOR_SPAWN_ENV_TEST=yes"));
  // Unset gives nullopt, not an empty string.
  EXPECT_EQ(environment_variable("VELMOR_SPAWN_ENV_TEST"), "yes");
  EXPECT_EQ(environment_variable("VELMOR_SPAWN_ENV_TEST_UNSET"), std::nullopt);
}

// ---- data root ------------------------------------------------------------------------

TEST(VelmorDataRoot, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<fs::path> cwd;
    fs::path expected;
  };
  // Resolution order shown by the cases: an absolute XDG_DATA_HOME plus "velmor"; else a non-empty
  // HOME plus ".local/share/velmor", with a relative HOME resolved against the working directory;
  // else the working directory plus "velmor"; and with no working directory a bare relative
  // "velmor". A relative XDG_DATA_HOME is ignored.
  const Case cases[] = {
      {"XDG_DATA_HOME absolute", {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, fs::path("/w"), "/xdg/velmor"},
      {"XDG_DATA_HOME relative is ignored", {{"XDG_DATA_HOME", "xdg"}, {"HOME", "/home/u"}}, fs::path("/w"),
       "/home/u/.local/share/velmor"},
      {"HOME only", {{"HOME", "/home/u"}}, fs::path("/w"), "/home/u/.local/share/velmor"},
      {"empty HOME", {{"HOME", ""}}, fs::path("/w"), "/w/velmor"},
      {"nothing: the working directory", {}, fs::path("/w"), "/w/velmor"},
      {"relative HOME is made absolute", {{"HOME", "u"}}, fs::path("/w"), "/w/u/.local/share/velmor"},
      {"nothing and no working directory", {}, std::nullopt, "velmor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(velmor_data_root(env_of(c.env), c.cwd), c.expected);
  }
}

TEST(VelmorDataRoot, WithoutHomeTheAccountsHomeDecidesLikeForTheLogs) {
  // The third argument is the account's home; it is used when HOME is unset or empty, ahead of the
  // working directory, and a non-empty HOME still wins over it.
  EXPECT_EQ(velmor_data_root(env_of({}), fs::path("/w"), fs::path("/home/acct")), "/home/acct/.local/share/velmor");
  EXPECT_EQ(velmor_data_root(env_of({{"HOME", ""}}), fs::path("/w"), fs::path("/home/acct")),
            "/home/acct/.local/share/velmor");
  EXPECT_EQ(velmor_data_root(env_of({{"HOME", "/home/u"}}), fs::path("/w"), fs::path("/home/acct")),
            "/home/u/.local/share/velmor");

  TempDir tmp;
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  // With both variables unset, the no-argument form falls back to the account home and must land
  // where log_directory does.
  ScopedEnv no_home("HOME", std::nullopt);
  // Logs and data stay in one directory.
  EXPECT_EQ(velmor_data_root(), log_directory());
  if (auto home = account_home_directory()) {
    EXPECT_EQ(velmor_data_root(), *home / ".local/share/velmor");
  }
  // An absolute XDG_DATA_HOME takes precedence over the account home.
  ScopedEnv xdg("XDG_DATA_HOME", tmp.path().string());
  EXPECT_EQ(velmor_data_root(), tmp / "velmor");
}

// The process's own data root asks the password database (which may go to
// the network) only when HOME and XDG_DATA_HOME name no directory: the tray
// reads the Home Hub record from it at every menu rebuild, on the main thread.
TEST(VelmorDataRoot, AsksThePasswordDatabaseOnlyWhenTheEnvironmentNamesNoDirectory) {
  using velmor::testing::password_database_lookups;
  TempDir tmp;
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  {
    ScopedEnv home("HOME", tmp.path().string());
    // The counter is read before and after, so only the lookups made by this one call are counted.
    const long before = password_database_lookups();
    EXPECT_EQ(velmor_data_root(), tmp / ".local/share/velmor");
    EXPECT_EQ(password_database_lookups(), before);
  }
  {
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv xdg("XDG_DATA_HOME", tmp.path().string());
    const long before = password_database_lookups();
    EXPECT_EQ(velmor_data_root(), tmp / "velmor");
    EXPECT_EQ(password_database_lookups(), before);
  }
  {
    // Nothing in the environment: then, and only then, the database.
    ScopedEnv no_home("HOME", std::nullopt);
    // XDG_DATA_HOME is still unset by the outer no_xdg, so exactly one lookup is expected.
    const long before = password_database_lookups();
    (void)velmor_data_root();
    EXPECT_EQ(password_database_lookups(), before + 1);
  }
}

// ---- node lookup ------------------------------------------------------------------------

TEST(FindBundledNode, OnlyAnExistingEntryCounts) {
  TempDir tmp;
  // Looks only at resources/node/node. The existence check follows links, so a dangling one fails;
  // an empty regular file passes, since no executable bit is checked.
  EXPECT_EQ(find_bundled_node(tmp.path()), std::nullopt);
  fs::create_directories(tmp / "node");
  fs::create_symlink(tmp / "missing", tmp / "node/node");
  EXPECT_EQ(find_bundled_node(tmp.path()), std::nullopt) << "a dangling link does not exist";
  fs::remove(tmp / "node/node");
  tmp.write("node/node", "");
  EXPECT_EQ(find_bundled_node(tmp.path()), tmp / "node/node");
}

TEST(FindNode, CandidatesInOrderThenWhich) {
  struct Case {
    const char* name;
    std::set<std::string> existing;
    std::optional<std::string> home;
    std::optional<std::string> which;
    std::optional<fs::path> expected;
  };
  // Fixed order: /usr/bin/node, /usr/local/bin/node, then two paths under HOME (skipped when HOME
  // is absent), then the `which` output. Blank or missing `which` output gives nullopt.
  const Case cases[] = {
      {"/usr/bin first", {"/usr/bin/node", "/usr/local/bin/node"}, "/h", "/w/node\n", fs::path("/usr/bin/node")},
      {"/usr/local/bin next", {"/usr/local/bin/node", "/h/.nvm/current/bin/node"}, "/h", std::nullopt,
       fs::path("/usr/local/bin/node")},
      {"nvm before fnm", {"/h/.nvm/current/bin/node", "/h/.local/share/fnm/aliases/default/bin/node"}, "/h",
       std::nullopt, fs::path("/h/.nvm/current/bin/node")},
      {"fnm", {"/h/.local/share/fnm/aliases/default/bin/node"}, "/h", std::nullopt,
       fs::path("/h/.local/share/fnm/aliases/default/bin/node")},
      {"home candidates need HOME", {"/h/.nvm/current/bin/node"}, std::nullopt, std::nullopt, std::nullopt},
      {"which decides, CR LF removed", {}, std::nullopt, "/x/node\r\n", fs::path("/x/node")},
      {"which printed nothing", {}, "/h", "  \n", std::nullopt},
      {"which failed", {}, "/h", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> probed;
    bool which_ran = false;
    // The callbacks record every probed path and whether `which` ran, so each case checks the
    // probe order as well as the result.
    const NodeProbe probe{
        .exists =
            [&](const fs::path& p) {
              probed.push_back(p.string());
              return c.existing.contains(p.string());
            },
        .home = c.home,
        .which_node =
            [&] {
              which_ran = true;
              return c.which;
            },
    };
    EXPECT_EQ(find_node(probe), c.expected);
    // `which` must run exactly when no fixed path matched; in the first case its "/w/node" output
    // is never consulted.
    const bool found_by_candidate = c.expected && c.existing.contains(c.expected->string());
    EXPECT_EQ(which_ran, !found_by_candidate) << "which only runs when no fixed location exists";
    ASSERT_FALSE(probed.empty());
    EXPECT_EQ(probed.front(), "/usr/bin/node");
  }
}

TEST(NodeFromWhichOutput, FirstLineTrimmed) {
  // Only the first line counts, trimmed of spaces and CR; an empty first line gives nullopt even
  // when a later line holds a path.
  EXPECT_EQ(node_from_which_output("/x/node\r\n"), fs::path("/x/node"));
  EXPECT_EQ(node_from_which_output("  /y/node \n/z/node\n"), fs::path("/y/node"));
  EXPECT_EQ(node_from_which_output("/no/newline"), fs::path("/no/newline"));
  EXPECT_EQ(node_from_which_output(""), std::nullopt);
  EXPECT_EQ(node_from_which_output("\n/second/line"), std::nullopt);
}

TEST(RunWhichNode, RunsWhichThroughTheHostPath) {
  TempDir tmp;
  // The ok script exits 3 unless asked for "node" and prints its path with CR LF; the bad one
  // prints a path but exits 1.
  const fs::path ok = tmp.write("ok/which", "#!/bin/sh\n[ \"$1\" = node ] || exit 3\nprintf '/x/node\\r\\n'\n");
  const fs::path bad = tmp.write("bad/which", "#!/bin/sh\necho /x/node\nexit 1\n");
  // Owner read/write/execute lets the scripts run through their shebang.
  fs::permissions(ok, fs::perms::owner_all);
  fs::permissions(bad, fs::perms::owner_all);

  {
    ScopedEnv path("PATH", (tmp / "ok").string());
    // run_which_node returns the raw output; trimming happens in find_node.
    EXPECT_EQ(run_which_node(), "/x/node\r\n");
    // With no fixed location existing, the `which` output decides.
    EXPECT_EQ(find_node(NodeProbe{.exists = [](const fs::path&) { return false; }, .which_node = run_which_node}),
              fs::path("/x/node"));
  }
  {
    ScopedEnv path("PATH", (tmp / "bad").string());
    EXPECT_EQ(run_which_node(), std::nullopt) << "a non-zero exit gives none";
  }
  {
    // This directory is never created, so no `which` can be found through PATH.
    ScopedEnv path("PATH", (tmp / "empty").string());
    EXPECT_EQ(run_which_node(), std::nullopt) << "which cannot be run";
  }
}

// ---- time zone -----------------------------------------------------------------------------

TEST(HostTimeZone, Sources) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> localtime_target;
    std::optional<std::string> timezone_file;
    std::optional<std::string> expected;
  };
  // TZ wins when it names a file under zoneinfo (a leading ':' is dropped, and a path into
  // zoneinfo is cut to the zone name). Next comes the etc/localtime link target after "zoneinfo/",
  // with "posix/" skipped. Then etc/timezone, trimmed. Only Lisbon is installed, yet both links
  // give Berlin or New York, so the link target is read as text, not checked. A path escaping the
  // tree or text that is not a zone name gives nothing.
  const Case cases[] = {
      {"relative localtime link", {}, "../usr/share/zoneinfo/Europe/Berlin", "Etc/UTC\n", "Europe/Berlin"},
      {"absolute posix link", {}, "/usr/share/zoneinfo/posix/America/New_York", std::nullopt, "America/New_York"},
      {"timezone file", {}, std::nullopt, "  Asia/Tokyo \n", "Asia/Tokyo"},
      {"link outside zoneinfo", {}, "/somewhere/else", "Etc/UTC", "Etc/UTC"},
      {"TZ names an installed zone", {{"TZ", ":Europe/Lisbon"}}, "../usr/share/zoneinfo/Europe/Berlin", std::nullopt,
       "Europe/Lisbon"},
      {"TZ path into zoneinfo", {{"TZ", "/usr/share/zoneinfo/Europe/Lisbon"}}, std::nullopt, std::nullopt,
       "Europe/Lisbon"},
      {"TZ not installed", {{"TZ", "Mars/Olympus"}}, "../usr/share/zoneinfo/Europe/Berlin", std::nullopt,
       "Europe/Berlin"},
      {"TZ escaping the tree", {{"TZ", "../../../etc/hosts"}}, std::nullopt, std::nullopt, std::nullopt},
      {"garbage timezone file", {}, std::nullopt, "not a zone; rm -rf\n", std::nullopt},
      {"nothing", {}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    root.write("usr/share/zoneinfo/Europe/Lisbon", "TZif");
    root.write("etc/hosts", "127.0.0.1 localhost\n");  // exists through zoneinfo/../../../etc/hosts
    fs::create_directories(root / "etc");
    // The target is stored as given, so the link may dangle inside the temporary root.
    if (c.localtime_target) fs::create_symlink(*c.localtime_target, root / "etc/localtime");
    if (c.timezone_file) root.write("etc/timezone", *c.timezone_file);
    EXPECT_EQ(host_time_zone(env_of(c.env), root.path()), c.expected);
  }
}

}  // namespace
}  // namespace velmor::sidecar
