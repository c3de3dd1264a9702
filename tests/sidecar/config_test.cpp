/*
 * Tests how resolve_config turns a ConfigHost (resource directory, working directory, data root
 * and two Node.js lookups) into a relay configuration or a startup error. Each case builds a
 * throwaway tree in a TempDir and points a host at it through host_for. It then checks which
 * source supplies the bundle, node, UI and models paths: the packaged resource layout, a checkout
 * found by walking up from the working directory, or a bare relative path. LogCapture checks the
 * error line left when no node is found and the INFO line for a host disclosure.
 */
#include "sidecar/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "sidecar/spawn_env.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace velmor::sidecar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velmor::testing::LogCapture;
using velmor::testing::TempDir;

// Lookups that fail the test when they are consulted although they should not be.
std::optional<fs::path> unexpected_system_node() {
  // ADD_FAILURE records a non-fatal failure and lets resolution go on, so the returned path only
  // keeps the rest of the test running.
  ADD_FAILURE() << "the system node was looked up although a bundled one exists";
  return fs::path("/usr/bin/node");
}

// The bundled lookup is the real find_bundled_node, while the system lookup answers the literal
// "/system/node". A test can tell which source won by comparing against that literal, and tests
// replace find_node when they need another answer. The data root is tmp/data/velmor, so data_dir
// expectations derive from it.
ConfigHost host_for(const TempDir& tmp, std::optional<fs::path> resources, std::optional<fs::path> cwd) {
  return ConfigHost{
      .resource_dir = std::move(resources),
      .working_dir = std::move(cwd),
      .data_root = tmp / "data/velmor",
      .find_bundled_node = [](const fs::path& r) { return find_bundled_node(r); },
      .find_node = [] { return std::optional<fs::path>("/system/node"); },
  };
}

// Both a full package under res and a checkout (dist/relay plus dist/sidepanel.html) one level
// above the working directory exist. Every path must still come from res, and the system lookup is
// replaced so that consulting it at all fails the test.
TEST(ResolveConfig, PackagedLayoutWinsOverACheckoutAroundTheWorkingDirectory) {
  TempDir tmp;
  tmp.write("res/relay/server-bundle.cjs", "");
  tmp.write("res/relay/agent-bundle.cjs", "");
  tmp.write("res/node/node", "");
  tmp.write("res/ui-dist/sidepanel.html", "");
  tmp.write("res/models/m.bin", "");
  tmp.write("checkout/dist/relay/server-bundle.cjs", "");
  tmp.write("checkout/dist/sidepanel.html", "");
  // checkout/src is the working directory; its parent holds dist, which a walk upward would find
  // if the package did not take precedence.
  fs::create_directories(tmp / "checkout/src");

  ConfigHost host = host_for(tmp, tmp / "res", tmp / "checkout/src");
  host.find_node = unexpected_system_node;
  auto config = resolve_config(host);

  ASSERT_TRUE(config.has_value()) << config.error().text();
  const fs::path res = tmp / "res";
  EXPECT_EQ(config->node, res / "node/node");
  EXPECT_EQ(config->bundle, res / "relay/server-bundle.cjs");
  EXPECT_EQ(config->agent_bundle, res / "relay/agent-bundle.cjs");
  // data_dir is the data root joined with relay-data, e.g. tmp/data/velmor/relay-data; the timeout
  // and both ports are fixed values not taken from the tree.
  EXPECT_EQ(config->data_dir, tmp / "data/velmor/relay-data");
  EXPECT_EQ(config->ui_dist, res / "ui-dist");
  EXPECT_EQ(config->helpers_dir, std::nullopt);
  EXPECT_EQ(config->resources_dir, res);
  EXPECT_EQ(config->models_dir, res / "models");
  EXPECT_EQ(config->ready_timeout, std::chrono::seconds(120));
  EXPECT_EQ(config->port, 3847);
  EXPECT_EQ(config->https_port, 3848);
  // Resolution only computes paths, so the data directory must still be absent afterwards.
  EXPECT_FALSE(fs::exists(config->data_dir)) << "the relay start creates the data directory, not the resolution";
}

// From checkout/a/b/c the walk climbs three levels to checkout, which holds
// dist/relay/server-bundle.cjs. With no resource directory, node falls back to the system lookup
// and resources_dir and models_dir stay empty.
TEST(ResolveConfig, CheckoutIsFoundFromThreeLevelsBelow) {
  struct Case {
    bool sidepanel;
  };
  // Run once with and once without sidepanel.html: ui_dist is checkout/dist only when that file is
  // present there.
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.sidepanel ? "with sidepanel.html" : "without sidepanel.html");
    TempDir tmp;
    tmp.write("checkout/dist/relay/server-bundle.cjs", "");
    tmp.write("checkout/dist/relay/agent-bundle.cjs", "");
    if (c.sidepanel) tmp.write("checkout/dist/sidepanel.html", "");
    fs::create_directories(tmp / "checkout/a/b/c");

    auto config = resolve_config(host_for(tmp, std::nullopt, tmp / "checkout/a/b/c"));

    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(config->bundle, tmp / "checkout/dist/relay/server-bundle.cjs");
    EXPECT_EQ(config->agent_bundle, tmp / "checkout/dist/relay/agent-bundle.cjs");
    EXPECT_EQ(config->node, fs::path("/system/node"));
    EXPECT_EQ(config->ui_dist, c.sidepanel ? std::optional(tmp / "checkout/dist") : std::nullopt);
    EXPECT_EQ(config->resources_dir, std::nullopt);
    EXPECT_EQ(config->models_dir, std::nullopt);
  }
}

// A package with only relay/server-bundle.cjs and no ui-dist falls back to res itself for ui_dist,
// but only if res/sidepanel.html exists. models_dir and agent_bundle stay empty because those
// files are absent.
TEST(ResolveConfig, PackageWithoutUiDistUsesTheResourceDirectoryOnlyWhenItHoldsTheSidePanel) {
  for (bool sidepanel : {true, false}) {
    SCOPED_TRACE(sidepanel);
    TempDir tmp;
    tmp.write("res/relay/server-bundle.cjs", "");
    if (sidepanel) tmp.write("res/sidepanel.html", "");

    // The working directory is the temp root, which holds no dist, so nothing here can come from a
    // checkout.
    auto config = resolve_config(host_for(tmp, tmp / "res", tmp.path()));

    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->ui_dist, sidepanel ? std::optional(tmp / "res") : std::nullopt);
    EXPECT_EQ(config->models_dir, std::nullopt);
    EXPECT_EQ(config->agent_bundle, std::nullopt) << "no agent-bundle.cjs beside the server bundle";
  }
}

// A resource directory without relay/server-bundle.cjs still supplies node and ui-dist, while the
// bundle alone comes from the checkout at the working directory, so sources are chosen per path.
TEST(ResolveConfig, ResourcesWithoutARelayFallBackToTheCheckout) {
  TempDir tmp;
  tmp.write("res/node/node", "");
  tmp.write("res/ui-dist/sidepanel.html", "");
  tmp.write("checkout/dist/relay/server-bundle.cjs", "");

  auto config = resolve_config(host_for(tmp, tmp / "res", tmp / "checkout"));

  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->bundle, tmp / "checkout/dist/relay/server-bundle.cjs");
  EXPECT_EQ(config->ui_dist, tmp / "res/ui-dist");
  EXPECT_EQ(config->node, tmp / "res/node/node");
}

// A symlink to a missing file must not count as the bundle; with no other candidate the error is
// the exact startup text naming the npm build step.
TEST(ResolveConfig, DanglingBundleLinkDoesNotCount) {
  TempDir tmp;
  fs::create_directories(tmp / "res/relay");
  fs::create_symlink(tmp / "nowhere.cjs", tmp / "res/relay/server-bundle.cjs");

  auto config = resolve_config(host_for(tmp, tmp / "res", tmp.path()));

  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text(), "Cannot find dist/relay/server-bundle.cjs — run `npm run build:relay-bundles` first");
}

// With no resources and no dist anywhere above a/b, the error equals kRelayBundleMissing.
TEST(ResolveConfig, MissingBundleEverywhereEndsStartUpWithTheExactText) {
  TempDir tmp;
  fs::create_directories(tmp / "a/b");

  auto config = resolve_config(host_for(tmp, std::nullopt, tmp / "a/b"));

  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text(), kRelayBundleMissing);
}

// Restores the process's working directory on every way out.
class ScopedChdir {
 public:
  // The previous directory is read before changing it, and the destructor restores it. Later tests
  // that rely on relative paths are then unaffected even when an ASSERT returns early from the
  // block.
  explicit ScopedChdir(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedChdir() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// With no working_dir in the host, resolution can only try dist/relay/server-bundle.cjs against
// the process's real current directory, so the test changes directory for real.
TEST(ResolveConfig, UnreadableWorkingDirectoryTriesOnlyTheRelativePath) {
  TempDir tmp;
  tmp.write("dist/relay/server-bundle.cjs", "");
  fs::create_directories(tmp / "below");
  {
    ScopedChdir in_checkout(tmp.path());
    auto config = resolve_config(host_for(tmp, std::nullopt, std::nullopt));
    ASSERT_TRUE(config.has_value());
    // The found bundle stays the relative path as tried; it is not made absolute.
    EXPECT_EQ(config->bundle, fs::path("dist/relay/server-bundle.cjs"));
  }
  {
    // One level below, the relative path names nothing and no ancestor is walked.
    ScopedChdir below(tmp / "below");
    auto config = resolve_config(host_for(tmp, std::nullopt, std::nullopt));
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().text(), kRelayBundleMissing);
  }
}

// A bundled res/node/node wins over the system lookup. Without it, or without resources, the
// system answer is used. With neither, node is empty, yet resolution still succeeds and logs
// exactly one ERROR line.
TEST(ResolveConfig, NodeLookupOrder) {
  struct Case {
    const char* name;
    bool bundled;
    bool with_resources;
    std::optional<fs::path> system;
    // An empty string means no node is expected; anything else not starting with "res" is compared
    // as an absolute path.
    const char* expected;  // relative to the temporary directory when it starts with "res"
  };
  const Case cases[] = {
      {"bundled wins", true, true, fs::path("/system/node"), "res/node/node"},
      {"no bundled node, system one", false, true, fs::path("/system/node"), "/system/node"},
      {"no resources, system one", true, false, fs::path("/system/node"), "/system/node"},
      {"nothing anywhere", false, true, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    TempDir tmp;
    tmp.write("res/relay/server-bundle.cjs", "");
    // This copy lets the case without resources still find a bundle through the working directory,
    // which is the temp root.
    tmp.write("dist/relay/server-bundle.cjs", "");  // for the case without resources
    if (c.bundled) tmp.write("res/node/node", "");
    ConfigHost host = host_for(tmp, c.with_resources ? std::optional(tmp / "res") : std::nullopt, tmp.path());
    // The lambda reads c by reference, so it answers this case's system path only while the
    // current iteration's c is alive.
    host.find_node = [&] { return c.system; };

    auto config = resolve_config(host);

    ASSERT_TRUE(config.has_value()) << "a missing node never stops the resolution";
    const std::string expected = c.expected;
    // Example: "res/node/node" becomes tmp/res/node/node, "/system/node" is used as is, and ""
    // compares against an empty path.
    EXPECT_EQ(config->node, expected.starts_with("res") ? tmp / expected : fs::path(expected));
    const std::vector<std::string> node_lines = logs.matching("Node.js not found");
    // A "Node.js not found" line must appear exactly when no node was expected.
    EXPECT_EQ(!node_lines.empty(), expected.empty());
    if (expected.empty()) {
      ASSERT_EQ(node_lines.size(), 1u);
      EXPECT_THAT(node_lines[0],
                  HasSubstr("ERROR velmor_lib: Node.js not found — neither bundled with the app nor available on "
                            "PATH. Install Node.js 18+ and restart Velmor."));
    }
  }
}

// current_config_host keeps the given resource directory, takes the working directory from the
// process's current path and the data root from velmor_data_root, and installs both lookups.
TEST(ResolveConfig, CurrentHostReadsTheWorkingDirectoryAndDataRoot) {
  ConfigHost host = current_config_host(fs::path("/opt/res"));
  EXPECT_EQ(host.resource_dir, fs::path("/opt/res"));
  EXPECT_EQ(host.working_dir, fs::current_path());
  EXPECT_EQ(host.data_root, velmor_data_root());
  EXPECT_TRUE(host.find_bundled_node && host.find_node);
}

}  // namespace
}  // namespace velmor::sidecar

namespace velmor::sidecar {
namespace {

// The host's disclosure is copied into config->host and logged as one INFO line with the platform,
// the capability count (2 here) and the runtime map.
TEST(ResolveConfig, LogsAndKeepsTheHostDisclosure) {
  LogCapture logs;
  TempDir tmp;
  tmp.write("res/relay/server-bundle.cjs", "");
  ConfigHost host = host_for(tmp, tmp / "res", tmp.path());
  host.disclosure = disclosure::HostDisclosure{"linux", {"linux:a", "linux:b"}, {{"webview", "2.50.6"}}};

  auto config = resolve_config(host);

  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->host, host.disclosure);
  // The process-wide slot keeps the first disclosure it is given (other
  // cases of this program may have run first), so only its presence is ours.
  EXPECT_TRUE(disclosure::CURRENT.get().has_value());
  EXPECT_TRUE(logs.contains("INFO velmor_lib: Host disclosure platform=\"linux\" capabilities=2 "
                            "runtime={\"webview\": \"2.50.6\"}"));
}

}  // namespace
}  // namespace velmor::sidecar
