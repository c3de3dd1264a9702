// The relay's supervision loop, event loop and user-initiated restarts against
// real processes: a real ServerManager runs the fake relay (node) over real
// pipes, and a recording RelayHooks stands in for dialogs, tray and side panel.
// Delays are shortened through RelayTiming. Waits poll with generous bounds and
// only prove that nothing hangs; the only time checks are lower bounds on the
// back-off delays, which a sleep guarantees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sidecar/relay_fixture.hpp"
#include "sidecar/relay_runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace velmor::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using test::Call;
using test::eventually;
using test::kNoHang;
using test::node_path;

constexpr const char* kSecret = "relay-loops-test-secret-5f1c";
constexpr const char* kTitle = "Velmor Server Error";

// ---- log capture ------------------------------------------------------------------

class RelayLogCapture : public velmor::testing::LogCapture {
 public:
  // The part of each matching line from `needle` on, line feed removed.
  std::vector<std::string> tails(std::string_view needle) const {
    std::vector<std::string> found;
    for (const auto& line : matching(needle)) {
      std::string tail = line.substr(line.find(needle));
      if (!tail.empty() && tail.back() == '\n') tail.pop_back();
      found.push_back(std::move(tail));
    }
    return found;
  }
};

// ---- what the loops asked of the desktop --------------------------------------------

class Recorder {
 public:
  // Extra steps run inside a hook, on the calling loop's thread. Set them
  // before a loop starts.
  std::function<void()> on_info;
  std::function<void(std::uint16_t port)> on_ready;
  std::function<void(const std::string& action)> on_control;
  std::vector<std::string> open_tabs;

  RelayHooks hooks() {
    RelayHooks hooks;
    hooks.error_dialog = [this](const std::string& title, const std::string& text) { add({"error", title, text}); };
    hooks.info_dialog = [this](const std::string& title, const std::string& text) {
      add({"info", title, text});
      if (on_info) on_info();
    };
    hooks.rebuild_tray = [this] { add({"tray", "", ""}); };
    hooks.sidepanel_ready = [this](std::uint16_t port) {
      add({"ready", std::to_string(port), ""});
      if (on_ready) on_ready(port);
    };
    hooks.deliver_secret = [this](const ipc::SessionSecret& secret) { add({"secret", secret.expose(), ""}); };
    hooks.window_control = [this](const std::string& action) {
      add({"control", action, ""});
      if (on_control) on_control(action);
    };
    hooks.close_orphan_tabs = [this] {
      add({"tabs", "", ""});
      return open_tabs;
    };
    return hooks;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> of(std::string_view kind) const {
    std::vector<Call> found;
    for (const auto& call : calls()) {
      if (call.kind == kind) found.push_back(call);
    }
    return found;
  }
  std::size_t count(std::string_view kind) const { return of(kind).size(); }
  bool wait_for(std::string_view kind, std::size_t times = 1) const {
    return eventually([&] { return count(kind) >= times; });
  }
  // Kinds of the calls in order, for checking what came before what.
  std::vector<std::string> kinds() const {
    std::vector<std::string> found;
    for (const auto& call : calls()) found.push_back(call.kind);
    return found;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  void add(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

Call error_dialog(std::string text) { return {"error", kTitle, std::move(text)}; }

// ---- fixture ----------------------------------------------------------------------

class RelayLoopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_RELAY_NO_HTTP", "1", 1);
    ::setenv("FAKE_RELAY_RECORD", (dir_ / "record.json").c_str(), 1);
    ::setenv("FAKE_RELAY_RUNS", runs_file().c_str(), 1);
    ::setenv("FAKE_RELAY_SESSION_SECRET", kSecret, 1);
    ::setenv("FAKE_RELAY_DELAY_MS", "100", 1);
    ::unsetenv("FAKE_RELAY_SCENARIO");
    timing_.backoff_unit = 20ms;
    timing_.status_period = 100ms;
    timing_.exit_wait = 2s;
    timing_.respawn_stop_grace = 500ms;
    timing_.user_stop_timeout = 2s;
    timing_.restart_pause = 50ms;
    recorder_.open_tabs = {"1", "2"};
  }

  void TearDown() override {
    finish_tasks();
    for (const char* name : {"FAKE_RELAY_NO_HTTP", "FAKE_RELAY_RECORD", "FAKE_RELAY_RUNS", "FAKE_RELAY_SESSION_SECRET",
                             "FAKE_RELAY_DELAY_MS", "FAKE_RELAY_SCENARIO", "FAKE_RELAY_EVENTS"}) {
      ::unsetenv(name);
    }
  }

  fs::path runs_file() const { return dir_ / "runs"; }
  // A node that does not exist until link_node() puts it there.
  fs::path late_node() const { return dir_ / "node"; }
  void link_node() const { fs::create_symlink(node_path(), late_node()); }

  SidecarConfig config() const { return test::fake_relay_config(dir_.path()); }

  ServerManagerOptions options() const {
    ServerManagerOptions options;
    options.spawn_host = test::spawn_host_at(dir_ / "root");
    return options;
  }

  RelayShared& shared(SidecarConfig config, ServerManagerOptions options) {
    shared_ = std::make_shared<RelayShared>(std::move(config), std::move(options));
    return *shared_;
  }
  RelayShared& shared() { return shared(config(), options()); }

  // Runs `work` on a thread of its own; TearDown makes sure it has ended.
  template <class Work>
  std::future<void>& run(Work work) {
    return tasks_.emplace_back(std::async(std::launch::async, std::move(work)));
  }
  std::future<void>& supervise() {
    return run([this] { start_and_supervise(hooks_, shared_, timing_); });
  }
  std::future<void>& restart() {
    return run([this] { restart_sidecar(hooks_, shared_, nullptr, timing_); });
  }
  static bool ends(std::future<void>& task) { return task.wait_for(kNoHang) == std::future_status::ready; }

  // Stops whatever relay runs until every loop has ended: a restart may
  // still be about to start one.
  void finish_tasks() {
    if (!shared_) return;
    shared_->stop_requested = true;
    const auto deadline = Clock::now() + kNoHang;
    for (auto& task : tasks_) {
      while (task.wait_for(20ms) != std::future_status::ready) {
        stop_relay();
        if (Clock::now() > deadline) {
          ADD_FAILURE() << "a relay loop did not end";
          break;
        }
      }
    }
    stop_relay();  // e.g. the one a give-up leaves behind
    tasks_.clear();
  }

  void stop_relay(std::chrono::milliseconds grace = 1s) {
    std::lock_guard lock(shared_->manager_mutex);
    shared_->manager.stop(grace);
  }

  // Starts a relay in `scenario` outside any loop.
  EventReceiver start_relay(const char* scenario) {
    ::setenv("FAKE_RELAY_SCENARIO", scenario, 1);
    std::lock_guard lock(shared_->manager_mutex);
    auto events = shared_->manager.start();
    if (!events) {
      ADD_FAILURE() << events.error().text();
      return {};
    }
    return std::move(*events);
  }

  // Drives one run on its own thread and gives its result.
  bool drive(EventReceiver events) {
    auto ready_seen = std::make_shared<std::atomic<bool>>(false);
    auto& task = run([this, ready_seen, events = std::move(events)]() mutable {
      *ready_seen = drive_sidecar_events(hooks_, std::move(events), shared_, timing_);
    });
    EXPECT_TRUE(ends(task)) << "the event loop did not end";
    return *ready_seen;
  }

  bool running() {
    std::lock_guard lock(shared_->state_mutex);
    return shared_->state.running;
  }
  std::uint64_t generation() {
    std::lock_guard lock(shared_->manager_mutex);
    return shared_->manager.generation();
  }
  // The held relay is alive: held, and not exited.
  bool relay_alive() {
    std::lock_guard lock(shared_->manager_mutex);
    return shared_->manager.has_child() && !shared_->manager.wait_for_exit(0ms);
  }
  std::string stdin_record() const { return dir_.read("record.json.stdin"); }
  std::size_t starts() const { return logs_.count("Sidecar process started"); }

  // The gaps between consecutive lines holding `needle` are at least the
  // back-off delays 2, 4, 8, ... units, in that order.
  void expect_growing_gaps(std::string_view needle, std::size_t gaps) const {
    const auto lines = logs_.timed(needle);
    ASSERT_EQ(lines.size(), gaps + 1);
    for (std::size_t i = 1; i <= gaps; ++i) {
      EXPECT_GE(lines[i].at - lines[i - 1].at, timing_.backoff_unit * (1u << i)) << "before attempt " << i + 1;
    }
  }

  velmor::testing::TempDir dir_;
  RelayLogCapture logs_;
  Recorder recorder_;
  RelayHooks hooks_ = recorder_.hooks();
  RelayTiming timing_;
  std::shared_ptr<RelayShared> shared_;
  std::deque<std::future<void>> tasks_;
};

// ---- supervision ----------------------------------------------------------------------

TEST_F(RelayLoopsTest, SupervisionRestartsCrashesAndRespawnsByTheFailureCount) {
  struct Case {
    const char* name;
    const char* scenarios;  // one per start
    std::vector<std::string> restarting;  // the crash restarts, in order
    std::vector<std::string> crashes;     // how each crash was reported, in order
    std::size_t respawns;
    std::size_t readies;  // READY events until the last relay runs
  };
  const std::string before = "Sidecar exited before reporting READY";
  const std::string after = "Sidecar exited unexpectedly after running";
  const std::vector<Case> cases = {
      {"a crash after READY restarts from a count of one",
       "crash-before-ready,crash-before-ready,crash-after-ready,crash-before-ready,normal",
       {"attempt=1 delay=40ms", "attempt=2 delay=80ms", "attempt=1 delay=40ms", "attempt=2 delay=80ms"},
       // A crash leaves `running` as the last READY set it, so the crash
       // after it is reported as one after running too.
       {before, before, after, after},
       0,
       2},
      {"exit 75 respawns at once and resets the count",
       "crash-before-ready,crash-before-ready,exit-75,crash-before-ready,normal",
       {"attempt=1 delay=40ms", "attempt=2 delay=80ms", "attempt=1 delay=40ms"},
       {before, before, before},
       1,
       2},
      // STOPPED clears `running`, so the crash reads as one before READY,
      // while the count follows the READY that was seen.
      {"a relay that reports STOPPED but lives on is restarted", "stopped,normal", {"attempt=1 delay=40ms"}, {before},
       0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(runs_file());
    logs_.clear();
    recorder_.clear();
    ::setenv("FAKE_RELAY_SCENARIO", c.scenarios, 1);
    shared();
    auto& loop = supervise();
    const std::size_t runs = std::count(c.scenarios, c.scenarios + std::strlen(c.scenarios), ',') + 1;
    ASSERT_TRUE(eventually([&] { return starts() == runs && recorder_.count("ready") == c.readies; }))
        << logs_.all();
    EXPECT_TRUE(eventually([&] { return running(); }));

    std::vector<std::string> restarting;
    for (const auto& line : logs_.tails("Sidecar stopped unexpectedly, restarting ")) {
      restarting.push_back(line.substr(std::string_view("Sidecar stopped unexpectedly, restarting ").size()));
    }
    EXPECT_EQ(restarting, c.restarting);
    std::vector<std::string> crashes;
    for (const auto& line : logs_.tails("ERROR velmor_lib: Sidecar exited ")) {
      const std::string message = line.substr(std::string_view("ERROR velmor_lib: ").size());
      crashes.push_back(message.starts_with(before) ? before : message);
    }
    EXPECT_EQ(crashes, c.crashes);
    EXPECT_EQ(logs_.count("Sidecar asked to be respawned from its OTA overlay (exit 75); restarting now"), c.respawns);
    // Tabs are closed before each crash restart, never before a respawn.
    EXPECT_EQ(recorder_.count("tabs"), c.restarting.size());
    EXPECT_EQ(logs_.count("Closed orphan browser tabs before restart count=2"), c.restarting.size());

    shared_->stop_requested = true;
    stop_relay();
    ASSERT_TRUE(ends(loop));
    EXPECT_EQ(logs_.count("Sidecar was intentionally stopped, not restarting"), 1u);
    EXPECT_EQ(starts(), runs);
    EXPECT_THAT(recorder_.of("error"), IsEmpty());
    finish_tasks();
  }
}

TEST_F(RelayLoopsTest, RelayCrashingBeforeReadyIsGivenUpAfterFiveWithOneDialog) {
  ::setenv("FAKE_RELAY_SCENARIO", "crash-before-ready", 1);
  shared();
  ASSERT_TRUE(ends(supervise()));

  EXPECT_EQ(starts(), 5u);
  EXPECT_THAT(logs_.tails("Sidecar stopped unexpectedly, restarting"),
              ElementsAre("Sidecar stopped unexpectedly, restarting attempt=1 delay=40ms",
                          "Sidecar stopped unexpectedly, restarting attempt=2 delay=80ms",
                          "Sidecar stopped unexpectedly, restarting attempt=3 delay=160ms",
                          "Sidecar stopped unexpectedly, restarting attempt=4 delay=320ms"));
  expect_growing_gaps("Sidecar process started", 4);
  EXPECT_EQ(logs_.count("ERROR velmor_lib: Sidecar crashed 5 times, giving up"), 1u);
  EXPECT_THAT(recorder_.of("error"),
              ElementsAre(error_dialog("Velmor crashed 5 times in a row and has stopped trying to restart.")));
  // The tray shows the stopped relay before the dialog goes up.
  const auto kinds = recorder_.kinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_THAT(std::vector(kinds.end() - 2, kinds.end()), ElementsAre("tray", "error"));
  EXPECT_FALSE(running());
  // Giving up leaves the last relay with the manager.
  std::lock_guard lock(shared_->manager_mutex);
  EXPECT_TRUE(shared_->manager.has_child());
}

TEST_F(RelayLoopsTest, FailedStartsAreGivenUpAfterFiveAndARestartStillWorksAfterwards) {
  SidecarConfig cfg = config();
  cfg.node = late_node();
  shared(cfg, options());
  ASSERT_TRUE(ends(supervise()));

  const std::string error = "Node.js not found at: " + late_node().string();
  std::vector<std::string> failures;
  for (std::uint32_t attempt = 1; attempt <= 5; ++attempt) {
    failures.push_back(fmt::format("Failed to start sidecar: {} attempt={} max=5", error, attempt));
  }
  EXPECT_EQ(logs_.tails("Failed to start sidecar"), failures);
  EXPECT_THAT(logs_.tails("Retrying sidecar start"),
              ElementsAre("Retrying sidecar start delay=40ms", "Retrying sidecar start delay=80ms",
                          "Retrying sidecar start delay=160ms", "Retrying sidecar start delay=320ms"));
  expect_growing_gaps("Failed to start sidecar", 4);
  EXPECT_EQ(logs_.count("Giving up after 5 failed attempts"), 1u);
  EXPECT_THAT(recorder_.of("error"),
              ElementsAre(error_dialog("Velmor couldn't start the server after 5 attempts. Last error: " + error)));
  EXPECT_EQ(recorder_.count("tray"), 1u);
  EXPECT_EQ(starts(), 0u);

  // The user can still restart the relay from the tray.
  link_node();
  restart();
  ASSERT_TRUE(recorder_.wait_for("ready"));
  EXPECT_FALSE(shared_->stop_requested);
  EXPECT_TRUE(running());
  EXPECT_EQ(recorder_.count("error"), 1u);
}

TEST_F(RelayLoopsTest, FailedStartsAndCrashesShareOneCount) {
  SidecarConfig cfg = config();
  cfg.node = late_node();
  shared(cfg, options());
  // node turns up during the second back-off.
  logs_.on_line([this](const std::string& line) {
    if (line.find("Failed to start sidecar") != std::string::npos && line.find("attempt=2 ") != std::string::npos) {
      link_node();
    }
  });
  ::setenv("FAKE_RELAY_SCENARIO", "crash-before-ready", 1);
  ASSERT_TRUE(ends(supervise()));

  EXPECT_EQ(logs_.count("Failed to start sidecar"), 2u);
  EXPECT_THAT(logs_.tails("Sidecar stopped unexpectedly, restarting"),
              ElementsAre("Sidecar stopped unexpectedly, restarting attempt=3 delay=160ms",
                          "Sidecar stopped unexpectedly, restarting attempt=4 delay=320ms"));
  EXPECT_EQ(starts(), 3u);
  EXPECT_THAT(recorder_.of("error"),
              ElementsAre(error_dialog("Velmor crashed 5 times in a row and has stopped trying to restart.")));
}

// ---- restarts while the supervision loop runs ----------------------------------------------

TEST_F(RelayLoopsTest, RestartDuringAStartBackOffEndsTheLoopWithoutADialog) {
  timing_.backoff_unit = 500ms;  // room for the restart to come in during the first back-off
  SidecarConfig cfg = config();
  cfg.node = late_node();
  shared(cfg, options());
  auto& loop = supervise();
  ASSERT_FALSE(logs_.wait_for("Retrying sidecar start").empty());
  link_node();
  restart();

  ASSERT_TRUE(ends(loop));
  EXPECT_EQ(logs_.count("Sidecar was intentionally stopped, not restarting"), 1u);
  EXPECT_EQ(logs_.count("Failed to start sidecar"), 1u);
  ASSERT_TRUE(recorder_.wait_for("ready"));
  EXPECT_EQ(starts(), 1u);  // the restart's relay only
  EXPECT_FALSE(shared_->stop_requested);
  EXPECT_THAT(recorder_.of("error"), IsEmpty());
}

TEST_F(RelayLoopsTest, RestartWhileSupervisedLeavesTheNewRelayRunning) {
  // The supervised relay's event loop is held in a handler until the restart
  // has started its relay and cleared the stop flag again: the supervision
  // loop must recognise the replaced relay by itself.
  ::setenv("FAKE_RELAY_SCENARIO", "scripted,normal", 1);
  ::setenv("FAKE_RELAY_EVENTS", R"([{"type":"WINDOW_CONTROL","action":"float"}])", 1);
  shared();
  std::atomic<bool> restarted{false};
  recorder_.on_control = [&](const std::string&) {
    if (restarted.exchange(true)) return;
    restart();
    EXPECT_FALSE(logs_.wait_for("Server restarted, driving new event loop").empty());
  };
  auto& loop = supervise();

  ASSERT_TRUE(ends(loop));
  EXPECT_EQ(logs_.count("Sidecar was intentionally stopped, not restarting"), 1u);
  EXPECT_FALSE(shared_->stop_requested);
  EXPECT_EQ(starts(), 2u);
  EXPECT_EQ(generation(), 2u);
  EXPECT_TRUE(relay_alive());
  ASSERT_TRUE(recorder_.wait_for("ready", 2));
  EXPECT_TRUE(relay_alive());
  EXPECT_EQ(logs_.count("Sidecar stopped unexpectedly"), 0u);
  EXPECT_THAT(recorder_.of("error"), IsEmpty());
}

// A stop for a restart into a new version that then did not start: the
// relay is supervised again, by one loop only, even when the resume comes at
// once, before the stopped relay's loop has seen the stop.
TEST_F(RelayLoopsTest, ResumeAfterAStopThatFellThroughSupervisesOneNewRelay) {
  // The stop and the resume happen while the supervised relay's event loop is
  // held in a handler, so its loop looks at the stop flag only afterwards.
  ::setenv("FAKE_RELAY_SCENARIO", "scripted,normal", 1);
  ::setenv("FAKE_RELAY_EVENTS", R"([{"type":"WINDOW_CONTROL","action":"float"}])", 1);
  shared();
  std::atomic<bool> stopped{false};
  std::future<void>* resumed = nullptr;
  recorder_.on_control = [&](const std::string&) {
    if (stopped.exchange(true)) return;
    // What the updater's restart does before its exec, then the resume after
    // the exec failed.
    shared_->stop_requested = true;
    stop_relay(2s);
    resumed = &run([this] { resume_supervision(hooks_, shared_, timing_); });
    // Time for a resume that did not wait for this loop to withdraw the stop
    // before the loop has seen it.
    std::this_thread::sleep_for(200ms);
  };
  auto& loop = supervise();

  ASSERT_TRUE(ends(loop));
  ASSERT_TRUE(recorder_.wait_for("ready", 2));
  EXPECT_FALSE(shared_->stop_requested);
  EXPECT_EQ(shared_->supervision_loops.load(), 1);
  EXPECT_EQ(starts(), 2u);
  EXPECT_EQ(logs_.count("Sidecar was intentionally stopped, not restarting"), 1u);
  EXPECT_EQ(logs_.count("Sidecar stopped unexpectedly"), 0u);

  // Supervised: a crash of the new relay is restarted.
  stop_relay();
  ASSERT_TRUE(recorder_.wait_for("ready", 3));
  EXPECT_EQ(starts(), 3u);
  EXPECT_EQ(logs_.count("Sidecar stopped unexpectedly"), 1u);
  ASSERT_NE(resumed, nullptr);
  EXPECT_NE(resumed->wait_for(0ms), std::future_status::ready);
}

// What comes while a resume waits for the stopped relay's loop wins: a quit
// keeps its stop (no relay starts while the program ends), and a user
// restart's relay is not joined by a second start that can only fail.
TEST_F(RelayLoopsTest, AResumeYieldsToAQuitOrARestartThatCameDuringItsWait) {
  ::setenv("FAKE_RELAY_SCENARIO", "normal", 1);
  for (const bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "quit" : "user restart");
    shared();
    const auto started_before = starts();
    // The updater's stop before its exec; the stopped relay's loop has not
    // seen it yet.
    shared_->stop_requested = true;
    ++shared_->supervision_loops;
    auto& resumed = run([this] { resume_supervision(hooks_, shared_, timing_); });
    if (quit) {
      // What the tray's quit and a termination signal do first.
      shared_->quitting = true;
      shared_->stop_requested = true;
    } else {
      restart();
      ASSERT_FALSE(logs_.wait_for("Server restarted, driving new event loop").empty());
    }
    --shared_->supervision_loops;
    ASSERT_TRUE(ends(resumed));

    if (quit) {
      EXPECT_TRUE(shared_->stop_requested);
      EXPECT_EQ(starts(), started_before);
      EXPECT_FALSE(relay_alive());
    } else {
      EXPECT_EQ(starts(), started_before + 1);  // the restart's relay only
      EXPECT_TRUE(relay_alive());
    }
    EXPECT_EQ(logs_.count("Failed to start sidecar"), 0u);
    EXPECT_THAT(recorder_.of("error"), IsEmpty());
    finish_tasks();
  }
}

TEST_F(RelayLoopsTest, RestartWhoseStartFailsShowsOneDialogAndKeepsTheStopFlag) {
  SidecarConfig cfg = config();
  cfg.node = late_node();
  shared(cfg, options());
  {
    std::lock_guard lock(shared_->state_mutex);
    shared_->state.running = true;
  }
  restart_sidecar(hooks_, shared_, nullptr, timing_);

  const std::string error = "Node.js not found at: " + late_node().string();
  EXPECT_THAT(recorder_.calls(),
              ElementsAre(Call{"tray", "", ""}, error_dialog("Couldn't restart the server: " + error)));
  EXPECT_EQ(logs_.count("ERROR velmor_lib: Failed to restart server: " + error), 1u);
  EXPECT_TRUE(shared_->stop_requested);
  EXPECT_FALSE(running());
}

TEST_F(RelayLoopsTest, UseInstalledVersionShowsItsDialogBeforeTheNewRelayStarts) {
  shared();
  constexpr const char* kUiState = "data/relay-data/ui-ota/state.json";  // under config().data_dir
  dir_.write(kUiState, R"({"current":{"version":"2.1.0"}})");
  EventReceiver old_relay = start_relay("normal");
  ASSERT_TRUE(old_relay);

  std::optional<std::pair<std::uint64_t, bool>> at_dialog;  // generation, relay held
  recorder_.on_info = [&] {
    std::lock_guard lock(shared_->manager_mutex);
    at_dialog = {shared_->manager.generation(), shared_->manager.has_child()};
  };
  run([this] { use_installed_version_now(hooks_, shared_, timing_); });
  ASSERT_TRUE(recorder_.wait_for("ready"));

  EXPECT_THAT(recorder_.of("info"),
              ElementsAre(Call{"info", "Velmor",
                               "Velmor is now using the installed version. It will not use interface update 2.1.0 "
                               "again; a newer update still installs as usual."}));
  EXPECT_EQ(at_dialog, std::make_optional(std::pair<std::uint64_t, bool>{1, false}));  // old one stopped, none started
  EXPECT_EQ(generation(), 2u);
  const auto kinds = recorder_.kinds();
  EXPECT_LT(std::find(kinds.begin(), kinds.end(), "tray"), std::find(kinds.begin(), kinds.end(), "info"));
  EXPECT_THAT(logs_.tails("Use the installed version: current publish condemned"),
              ElementsAre(HasSubstr("ui: Some(\"2.1.0\")")));
  EXPECT_THAT(dir_.read(kUiState), Not(HasSubstr("current")));
}

// ---- the event loop -------------------------------------------------------------------

TEST_F(RelayLoopsTest, ReadyAndStoppedDriveTheSidePanelAndServerState) {
  ::unsetenv("FAKE_RELAY_NO_HTTP");  // a real listener on a free port: READY's port is not the configured one
  timing_.status_period = 10min;     // no status replies in between
  SidecarConfig cfg = config();
  cfg.port = 0;
  cfg.https_port = 45679;
  shared(cfg, options());
  EXPECT_THAT(relay_ports(*shared_), ElementsAre(0));
  EXPECT_FALSE(relay_session_secret(*shared_));
  std::vector<std::uint16_t> ports_at_ready;
  bool running_at_ready = false;
  recorder_.on_ready = [&](std::uint16_t) {
    ports_at_ready = relay_ports(*shared_);
    running_at_ready = running();
  };

  EXPECT_TRUE(drive(start_relay("stopped")));

  const auto ready = recorder_.of("ready");
  ASSERT_EQ(ready.size(), 1u);
  const std::string port = ready[0].first;
  EXPECT_NE(port, "0");
  // READY and STOPPED each changed the state the tray shows.
  EXPECT_THAT(recorder_.calls(),
              ElementsAre(Call{"ready", port, ""}, Call{"secret", kSecret, ""}, Call{"tray", "", ""},
                          Call{"tray", "", ""}));
  EXPECT_THAT(ports_at_ready, ElementsAre(std::stoi(port), 45679));
  EXPECT_TRUE(running_at_ready);
  EXPECT_FALSE(running());
  EXPECT_THAT(relay_ports(*shared_), ElementsAre(std::stoi(port), 45679));  // kept after STOPPED
  EXPECT_EQ(relay_session_secret(*shared_), ipc::SessionSecret(kSecret));
  EXPECT_THAT(logs_.tails("velmor_lib: Sidecar stopped"), ElementsAre("velmor_lib: Sidecar stopped"));
  EXPECT_EQ(logs_.count("INFO velmor_lib: Event loop exited"), 1u);
  EXPECT_TRUE(relay_alive());  // STOPPED ended the run, not the process
  EXPECT_THAT(logs_.all(), Not(HasSubstr(kSecret)));
}

TEST_F(RelayLoopsTest, StatusRequestsRunOnlyWhileTheRunLasts) {
  ::setenv("FAKE_RELAY_DELAY_MS", "600", 1);
  shared();
  EXPECT_TRUE(drive(start_relay("stopped")));
  EXPECT_THAT(stdin_record(), HasSubstr("{\"type\":\"GET_STATUS\"}\n{\"type\":\"GET_SYNC_STATUS\"}\n"));

  // A status task that outlived its run would keep asking whatever relay the
  // manager holds next.
  stop_relay();
  EventReceiver next = start_relay("normal");
  ASSERT_TRUE(next);
  ASSERT_TRUE(next.recv(Clock::now() + kNoHang)->is<ipc::IpcEvent::Ready>());
  const std::size_t before = stdin_record().size();
  std::this_thread::sleep_for(timing_.status_period * 4);
  send_to_sidecar(*shared_, ipc::IpcCommand::SystemWake{});
  ASSERT_TRUE(eventually([&] { return stdin_record().find("SYSTEM_WAKE", before) != std::string::npos; }));
  EXPECT_EQ(stdin_record().substr(before), "{\"type\":\"SYSTEM_WAKE\"}\n");
}

TEST_F(RelayLoopsTest, StatusRequestsNeverWaitForARelayThatStoppedReading) {
  ServerManagerOptions opts = options();
  opts.queue_bytes = 64 << 10;
  shared(config(), opts);
  EventReceiver events = start_relay("no-stdin-read");
  ASSERT_TRUE(events);
  {
    // Fill the relay's pipe and then its queue.
    std::lock_guard lock(shared_->manager_mutex);
    const ipc::IpcCommand big =
        ipc::IpcCommand::BrowserEvalResult{.request_id = "r", .tab_id = "1", .result = std::string(4096, 'x')};
    bool full = false;
    for (int i = 0; i < 10'000 && !full; ++i) {
      full = !shared_->manager.send(big);
      if (!full) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(full);
  }
  timing_.status_period = 20ms;
  auto& loop = run([&, events = std::move(events)]() mutable {
    drive_sidecar_events(hooks_, std::move(events), shared_, timing_);
  });
  ASSERT_TRUE(recorder_.wait_for("ready"));
  std::this_thread::sleep_for(timing_.status_period * 5);  // a few ticks against the full queue

  auto stopping = std::async(std::launch::async, [this] { stop_relay(300ms); });
  EXPECT_EQ(stopping.wait_for(30s), std::future_status::ready) << "the manager stayed locked";
  ASSERT_TRUE(ends(loop));
  EXPECT_EQ(logs_.count("Event loop exited"), 1u);
  EXPECT_EQ(logs_.count("Dropped"), 1u) << "the status requests' drops are the pause's, said once";
}

TEST_F(RelayLoopsTest, AReplyToARelayThatDoesNotReadWaitsForItAndHoldsUpNoStop) {
  shared();
  EventReceiver events = start_relay("no-stdin-read");
  ASSERT_TRUE(events);
  const ipc::IpcCommand big =
      ipc::IpcCommand::BrowserEvalResult{.request_id = "r", .tab_id = "1", .result = std::string(4096, 'x')};
  // Far more than the relay's pipe takes: every reply queues at once, none
  // is lost for the relay's pace, and none waits.
  auto& replies = run([&] {
    for (int i = 0; i < 1000; ++i) send_to_sidecar(*shared_, big);
  });
  ASSERT_TRUE(ends(replies));
  EXPECT_EQ(logs_.count("Failed to send"), 0u) << logs_.all();
  EXPECT_EQ(logs_.count("Dropped"), 0u);

  auto stopping = std::async(std::launch::async, [this] { stop_relay(300ms); });
  EXPECT_EQ(stopping.wait_for(30s), std::future_status::ready) << "the stop waited behind the replies";
  // A reply after the stop is refused, said once for the stop, and no error.
  send_to_sidecar(*shared_, big);
  send_to_sidecar(*shared_, big);
  EXPECT_EQ(logs_.count("INFO velmor_lib::sidecar: The sidecar is being stopped: commands for it are no longer sent"),
            1u);
  EXPECT_EQ(logs_.count("ERROR"), 0u) << logs_.all();
}

TEST_F(RelayLoopsTest, RelayErrorsShowOneDialogPerCooldownAcrossRuns) {
  // The cooldown is process-wide and has no reset: this is the only test
  // that lets the relay report errors.
  shared();
  ::setenv("FAKE_RELAY_EVENTS",
           R"([{"type":"ERROR","error":"  disk full\n"},{"type":"ERROR","error":"second failure"},{"type":"STOPPED"}])",
           1);
  EXPECT_TRUE(drive(start_relay("scripted")));
  stop_relay();
  ::setenv("FAKE_RELAY_EVENTS", R"([{"type":"ERROR","error":"third failure"},{"type":"STOPPED"}])", 1);
  EXPECT_TRUE(drive(start_relay("scripted")));

  EXPECT_THAT(recorder_.of("error"), ElementsAre(error_dialog("disk full")));
  EXPECT_THAT(logs_.tails("Suppressing server-error dialog"),
              ElementsAre("Suppressing server-error dialog (one per cooldown window): second failure",
                          "Suppressing server-error dialog (one per cooldown window): third failure"));
}

TEST_F(RelayLoopsTest, WindowControlActionsReachTheHookAsSent) {
  shared();
  ::setenv("FAKE_RELAY_EVENTS",
           R"([{"type":"WINDOW_CONTROL","action":"float"},{"type":"WINDOW_CONTROL","action":"Dock_Left"},)"
           R"({"type":"WINDOW_CONTROL","action":"reset"},{"type":"STOPPED"}])",
           1);
  EXPECT_TRUE(drive(start_relay("scripted")));
  EXPECT_THAT(recorder_.of("control"), ElementsAre(Call{"control", "float", ""}, Call{"control", "Dock_Left", ""},
                                                   Call{"control", "reset", ""}));
}

}  // namespace
}  // namespace velmor::sidecar
