// Relay starts from a downloaded (over-the-air) publish, end to end: the real
// ServerManager with the program's own spawn decision runs the fake relay
// (node) from a publish in a temporary relay data directory, and the relay
// loops drive it with a recording RelayHooks. Waits poll with generous bounds
// and only prove that nothing hangs; the READY deadline is shortened through
// the configuration.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "overlay/overlay_fixture.hpp"
#include "overlay/spawn_decision.hpp"
#include "sidecar/relay_fixture.hpp"
#include "sidecar/relay_runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace velmor::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using nlohmann::json;
using test::Call;
using test::eventually;
using test::kNoHang;
using test::node_path;
using velmor::testing::LogCapture;

constexpr const char* kNoReadyError =
    "Sidecar overlay sent no READY within 1 s; killing it (the boot attempt stays counted)";
// Node options the publish asks for; harmless to the fake relay.
const std::vector<std::string> kPublishArgs = {"--no-deprecation", "--max-old-space-size=256"};

// ---- what the loops asked of the desktop --------------------------------------------

class RecordingHooks {
 public:
  RecordingHooks() {
    hooks_.error_dialog = [this](const std::string& title, const std::string& text) { add({"error", title, text}); };
    hooks_.info_dialog = [this](const std::string& title, const std::string& text) { add({"info", title, text}); };
    hooks_.sidepanel_ready = [this](std::uint16_t port) { add({"ready", std::to_string(port), {}}); };
    hooks_.close_orphan_tabs = [] { return std::vector<std::string>{}; };
  }

  const RelayHooks& hooks() const { return hooks_; }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> of_kind(std::string_view kind) const {
    std::vector<Call> found;
    for (const auto& call : calls()) {
      if (call.kind == kind) found.push_back(call);
    }
    return found;
  }
  bool wait_for_readies(std::size_t n) const {
    return eventually([&] { return of_kind("ready").size() >= n; });
  }

 private:
  void add(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  RelayHooks hooks_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  return ec ? path : real;
}

// ---- the fixture ----------------------------------------------------------------------

// An active publish "p1" that passes every check of the spawn decision, whose
// relay directory runs the fake relay: its entry dist/main.cjs notes node's
// own options and then loads tests/fixtures/fake-relay.cjs. The package's
// relay bundle is the fake relay itself.
class OverlayStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string entry_text = fmt::format(
        "'use strict';\n"
        "if (process.env.OVERLAY_EXEC_ARGV) require('fs').writeFileSync(process.env.OVERLAY_EXEC_ARGV, "
        "JSON.stringify(process.execArgv));\n"
        "if (process.env.OVERLAY_SCENARIO) process.env.FAKE_RELAY_SCENARIO = process.env.OVERLAY_SCENARIO;\n"
        "require({});\n",
        json(velmor::testing::fixture("fake-relay.cjs").string()).dump());
    world_.dir.write("relay-data/sidecar-ota/p1/relay/dist/main.cjs", entry_text);
    world_.manifest["files"] = json::array({{{"path", "/dist/main.cjs"}, {"size", entry_text.size()}},
                                            {{"path", "/lib/util.cjs"}, {"size", 3}}});
    world_.manifest["compat"]["spawn"] = {{"entry", "dist/main.cjs"}, {"args", kPublishArgs}};
    world_.save();

    ::setenv("FAKE_RELAY_NO_HTTP", "1", 1);
    ::setenv("FAKE_RELAY_RECORD", (world_.dir / "record.json").c_str(), 1);
    ::setenv("OVERLAY_EXEC_ARGV", (world_.dir / "exec-argv.json").c_str(), 1);
    // Inherited by the host: must never reach an over-the-air relay.
    ::setenv("velmor_AGENT_BUNDLE", "/inherited/agent.cjs", 1);
    ::unsetenv("FAKE_RELAY_SCENARIO");
    ::unsetenv("FAKE_RELAY_RUNS");
  }

  void TearDown() override {
    // A failed assertion must not leave a relay or a loop behind. A restart
    // may still start a relay after a stop, so stop until every loop ended.
    const auto loops_ended = [&] {
      for (auto* loop : {&supervisor_, &restarter_}) {
        if (loop->valid() && loop->wait_for(100ms) != std::future_status::ready) return false;
      }
      return !driver_.valid() || driver_.wait_for(100ms) == std::future_status::ready;
    };
    if (shared_) {
      shared_->stop_requested = true;
      EXPECT_TRUE(eventually([&] {
        {
          std::lock_guard lock(shared_->manager_mutex);
          shared_->manager.stop(2s);
        }
        return loops_ended();
      })) << "a relay loop hung";
    }
    shared_.reset();
    for (const char* name : {"OVERLAY_SCENARIO", "FAKE_RELAY_NO_HTTP", "FAKE_RELAY_RECORD", "FAKE_RELAY_SCENARIO", "FAKE_RELAY_RUNS",
                             "OVERLAY_EXEC_ARGV", "velmor_AGENT_BUNDLE"}) {
      ::unsetenv(name);
    }
  }

  fs::path relay_data() const { return world_.relay_data(); }
  fs::path entry() const { return world_.relay_dir() / "dist" / "main.cjs"; }
  fs::path packaged_bundle() const { return velmor::testing::fixture("fake-relay.cjs"); }

  SidecarConfig config(std::chrono::seconds ready_timeout) const {
    SidecarConfig config;
    config.node = node_path();
    config.bundle = packaged_bundle();
    config.agent_bundle = world_.dir / "agent" / "agent-bundle.cjs";
    config.data_dir = relay_data();
    config.ui_dist = world_.dir / "ui-dist";
    config.host = world_.host;
    config.ready_timeout = ready_timeout;
    return config;
  }

  // The decision the program wires into its relay manager.
  static ServerManagerOptions program_options(fs::path data_root) {
    ServerManagerOptions options;
    options.decide_spawn = [](const SidecarConfig& config, const std::optional<fs::path>& build_info,
                              std::chrono::system_clock::time_point now) {
      return sidecar_overlay::resolve_spawn_at(config.data_dir, build_info, config.host, now);
    };
    options.spawn_host = test::spawn_host_at(std::move(data_root));
    return options;
  }

  RelayShared& shared(std::chrono::seconds ready_timeout = kOverlayReadyTimeout) {
    shared_ = std::make_shared<RelayShared>(config(ready_timeout), program_options(world_.dir / "data-root"));
    return *shared_;
  }

  static RelayTiming timing() {
    RelayTiming t;
    t.backoff_unit = 10ms;
    t.status_period = 100ms;
    t.exit_wait = 5s;
    t.respawn_stop_grace = 2s;
    t.user_stop_timeout = 5s;
    t.restart_pause = 10ms;
    return t;
  }

  // Starts a relay under the lock and drives its events on another thread.
  void start_and_drive() {
    EventReceiver events;
    {
      std::lock_guard lock(shared_->manager_mutex);
      auto started = shared_->manager.start();
      ASSERT_TRUE(started) << started.error().text();
      events = std::move(*started);
    }
    driver_ = std::async(std::launch::async, [this, events = std::move(events)]() mutable {
      return drive_sidecar_events(hooks_.hooks(), std::move(events), shared_, timing());
    });
  }

  // The user's stop: STOP, wait, and the event loop ends with the channel.
  void stop_relay() {
    shared_->stop_requested = true;
    std::lock_guard lock(shared_->manager_mutex);
    shared_->manager.stop(5s);
  }

  json state() const { return world_.saved_state(); }
  json record() const { return json::parse(world_.dir.read("record.json")); }
  json exec_argv() const { return json::parse(world_.dir.read("exec-argv.json")); }
  // The last start's record once it names `script` as the script node ran.
  bool wait_for_record_of(const fs::path& script) const {
    return eventually([&] {
      try {
        const json argv = record()["argv"];
        return argv.size() == 2 && resolved(argv[1].get<std::string>()) == resolved(script);
      } catch (...) {
        return false;  // not written yet
      }
    });
  }

  sidecar_overlay::test::OverlayWorld world_;
  LogCapture logs_;
  RecordingHooks hooks_;
  std::shared_ptr<RelayShared> shared_;
  std::future<bool> driver_;
  std::future<void> supervisor_;
  std::future<void> restarter_;
};

// ---- the over-the-air start -----------------------------------------------------------

TEST_F(OverlayStartTest, AValidPublishRunsItsEntryWithItsArgumentsInItsRelayDirectory) {
  RelayShared& s = shared();
  start_and_drive();
  ASSERT_TRUE(hooks_.wait_for_readies(1)) << logs_.all();

  {
    std::lock_guard lock(s.manager_mutex);
    ASSERT_TRUE(s.manager.overlay());
    EXPECT_EQ(s.manager.overlay()->publish_id, "p1");
    EXPECT_EQ(s.manager.overlay()->args, kPublishArgs);
  }
  // node <args...> <entry>: node keeps its own options apart from argv.
  const json rec = record();
  ASSERT_EQ(rec["argv"].size(), 2u) << rec["argv"].dump();
  EXPECT_EQ(resolved(rec["argv"][1].get<std::string>()), resolved(entry()));
  EXPECT_EQ(exec_argv(), json(kPublishArgs));
  EXPECT_EQ(resolved(rec["cwd"].get<std::string>()), resolved(world_.relay_dir()));
  EXPECT_FALSE(rec["env"].contains("velmor_AGENT_BUNDLE")) << rec["env"]["velmor_AGENT_BUNDLE"];
  EXPECT_EQ(rec["env"]["velmor_DATA_DIR"], relay_data().string());

  const auto spawning = logs_.matching("Spawning sidecar from OTA overlay");
  ASSERT_EQ(spawning.size(), 1u) << logs_.all();
  EXPECT_THAT(spawning[0], HasSubstr("publish_id=\"p1\""));
  EXPECT_THAT(spawning[0], HasSubstr(fmt::format("entry=\"{}\"", entry().string())));
  EXPECT_THAT(spawning[0], HasSubstr("args=[\"--no-deprecation\", \"--max-old-space-size=256\"]"));
  EXPECT_EQ(logs_.count("Spawning packaged sidecar"), 0u);

  stop_relay();
  ASSERT_EQ(driver_.wait_for(kNoHang), std::future_status::ready);
  EXPECT_TRUE(driver_.get());
}

TEST_F(OverlayStartTest, ReadyResetsTheBootAttempts) {
  // Two earlier boots never reached READY.
  world_.state["attempts"] = {{"p1", 2}};
  world_.save();
  RelayShared& s = shared();
  {
    std::lock_guard lock(s.manager_mutex);
    auto started = s.manager.start();
    ASSERT_TRUE(started) << started.error().text();
    // The start itself counts this boot before the relay can say anything.
    EXPECT_EQ(state()["attempts"]["p1"], 3);
    driver_ = std::async(std::launch::async, [this, events = std::move(*started)]() mutable {
      return drive_sidecar_events(hooks_.hooks(), std::move(events), shared_, timing());
    });
  }
  ASSERT_TRUE(hooks_.wait_for_readies(1)) << logs_.all();
  // The side panel hears of READY after the count was reset.
  const json after = state();
  EXPECT_EQ(after["attempts"]["p1"], 0);
  EXPECT_EQ(after["current"]["publishId"], "p1");
  EXPECT_FALSE(after.contains("bad"));
  EXPECT_EQ(logs_.count(kNoReadyError), 0u);

  stop_relay();
  ASSERT_EQ(driver_.wait_for(kNoHang), std::future_status::ready);
  EXPECT_TRUE(driver_.get());
}

// ---- no READY in time -----------------------------------------------------------------

TEST_F(OverlayStartTest, APublishWithoutReadyIsKilledAtTheDeadlineAndItsAttemptStaysCounted) {
  ::setenv("FAKE_RELAY_SCENARIO", "never-ready", 1);
  RelayShared& s = shared(1s);
  start_and_drive();
  ASSERT_EQ(driver_.wait_for(kNoHang), std::future_status::ready) << logs_.all();
  EXPECT_FALSE(driver_.get());

  const auto errors = logs_.matching(kNoReadyError);
  ASSERT_EQ(errors.size(), 1u) << logs_.all();
  EXPECT_THAT(errors[0], HasSubstr("ERROR"));
  {
    std::lock_guard lock(s.manager_mutex);
    // Killed, not exited: the relay is still held until stop collects it.
    ASSERT_TRUE(s.manager.has_child());
    const auto status = s.manager.wait_for_exit(kNoHang);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL) << status->text();
  }
  EXPECT_EQ(state()["attempts"]["p1"], 1);
  EXPECT_EQ(state()["current"]["publishId"], "p1");
  EXPECT_TRUE(hooks_.of_kind("ready").empty());
}

TEST_F(OverlayStartTest, TheThirdFailedBootQuarantinesThePublishAndThePackagedBundleRuns) {
  // Every over-the-air boot never sends READY; the packaged bundle behaves
  // normally. (The publish's entry picks its own scenario, so a boot killed
  // before node even started cannot shift what the later runs do.)
  ::setenv("OVERLAY_SCENARIO", "never-ready", 1);
  ::setenv("FAKE_RELAY_SCENARIO", "normal", 1);
  shared(1s);
  supervisor_ = std::async(std::launch::async, [this] { start_and_supervise(hooks_.hooks(), shared_, timing()); });

  ASSERT_TRUE(hooks_.wait_for_readies(1)) << logs_.all();
  ASSERT_TRUE(wait_for_record_of(packaged_bundle())) << logs_.all();
  EXPECT_EQ(resolved(record()["cwd"].get<std::string>()), resolved(packaged_bundle().parent_path()));
  EXPECT_EQ(record()["env"]["velmor_AGENT_BUNDLE"], config(1s).agent_bundle->string());
  {
    std::lock_guard lock(shared_->manager_mutex);
    EXPECT_FALSE(shared_->manager.overlay());
  }

  EXPECT_EQ(logs_.count("Spawning sidecar from OTA overlay"), 3u) << logs_.all();
  EXPECT_EQ(logs_.count(kNoReadyError), 3u) << logs_.all();
  const auto packaged = logs_.matching("Spawning packaged sidecar");
  ASSERT_EQ(packaged.size(), 1u) << logs_.all();
  EXPECT_THAT(packaged[0], HasSubstr("reason=\"sidecar bundle p1 failed to boot 3 times; marked bad\""));

  const json after = state();
  EXPECT_EQ(after["bad"], json::array({"p1"}));
  EXPECT_TRUE(after["current"].is_null());
  EXPECT_EQ(after["lastBad"], json({{"version", "p1"}, {"reason", "failed to boot 3 times"}}));
  // READY of the packaged bundle is nobody's boot attempt.
  EXPECT_EQ(after["attempts"]["p1"], 3);
  // Three crashes stay below the give-up limit: no dialog.
  EXPECT_TRUE(hooks_.of_kind("error").empty());

  stop_relay();
  ASSERT_EQ(supervisor_.wait_for(kNoHang), std::future_status::ready);
  EXPECT_EQ(logs_.count("Sidecar was intentionally stopped, not restarting"), 1u);
}

// ---- use the installed version ----------------------------------------------------------

TEST_F(OverlayStartTest, UseTheInstalledVersionNowCondemnsThePublishAndRestartsThePackagedBundle) {
  shared();
  start_and_drive();
  ASSERT_TRUE(hooks_.wait_for_readies(1)) << logs_.all();
  ASSERT_TRUE(wait_for_record_of(entry()));

  restarter_ = std::async(std::launch::async, [this] { use_installed_version_now(hooks_.hooks(), shared_, timing()); });
  // The over-the-air relay is stopped and its event loop ends.
  ASSERT_EQ(driver_.wait_for(kNoHang), std::future_status::ready) << logs_.all();
  EXPECT_TRUE(driver_.get());
  ASSERT_TRUE(hooks_.wait_for_readies(2)) << logs_.all();
  ASSERT_TRUE(wait_for_record_of(packaged_bundle())) << logs_.all();

  const json after = state();
  EXPECT_EQ(after["bad"], json::array({"p1"}));
  EXPECT_TRUE(after["current"].is_null());
  EXPECT_EQ(after["lastBad"], json({{"version", "p1"}, {"reason", "the user chose the installed version"}}));

  const std::string told =
      "Velmor is now using the installed version. It will not use update p1 again; a newer update still installs as "
      "usual.";
  const auto calls = hooks_.calls();
  const auto info = std::find(calls.begin(), calls.end(), Call{"info", "Velmor", told});
  ASSERT_NE(info, calls.end()) << ::testing::PrintToString(calls);
  // Shown before the new relay started.
  const auto second_ready = std::find_if(std::next(std::find_if(calls.begin(), calls.end(),
                                                                [](const Call& c) { return c.kind == "ready"; })),
                                         calls.end(), [](const Call& c) { return c.kind == "ready"; });
  EXPECT_LT(info, second_ready);
  EXPECT_TRUE(hooks_.of_kind("error").empty());

  const auto condemned = logs_.matching("Use the installed version: current publish condemned");
  ASSERT_EQ(condemned.size(), 1u);
  EXPECT_THAT(condemned[0], HasSubstr("sidecar: Some(\"p1\")"));
  const auto packaged = logs_.matching("Spawning packaged sidecar");
  ASSERT_EQ(packaged.size(), 1u) << logs_.all();
  EXPECT_THAT(packaged[0], HasSubstr("reason=\"no sidecar bundle activated\""));
  {
    std::lock_guard lock(shared_->manager_mutex);
    EXPECT_FALSE(shared_->manager.overlay());
  }
  EXPECT_FALSE(shared_->stop_requested.load());

  stop_relay();
  ASSERT_EQ(restarter_.wait_for(kNoHang), std::future_status::ready);
}

}  // namespace
}  // namespace velmor::sidecar
