// The relay manager against real processes: the fake relay (node) over real
// pipes, with short time-outs passed in. Waits are bounded generously and only
// prove that nothing hangs; no test measures how long something took.
#include "sidecar/server_manager.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sidecar/relay_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace velmor::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using test::kNoHang;
using test::node_path;
using velmor::testing::LogCapture;

// ---- helpers --------------------------------------------------------------------

// The event as the expected alternative (a default one after a failure).
template <class Alternative>
Alternative expect_event(const std::expected<ipc::IpcEvent, RecvError>& event) {
  if (!event) {
    // The failure message tells a closed channel apart from a deadline that passed, so a log shows
    // which one happened.
    ADD_FAILURE() << (event.error() == RecvError::Closed ? "event channel closed" : "no event in time");
    return {};
  }
  const Alternative* alternative = event->get_if<Alternative>();
  if (!alternative) {
    ADD_FAILURE() << "unexpected event " << ipc::debug(*event);
    return {};
  }
  return *alternative;
}

std::expected<ipc::IpcEvent, RecvError> next_event(EventReceiver& events) {
  // Every receive is bounded by kNoHang from now, so a missing event fails the test instead of
  // blocking it.
  return events.recv(Clock::now() + kNoHang);
}

// Waits for the channel to close, dropping what comes before.
bool drains_to_closed(EventReceiver& events) {
  // One deadline covers the whole drain, so a channel that keeps sending still ends in a Timeout
  // and false.
  const auto deadline = Clock::now() + kNoHang;
  for (;;) {
    auto event = events.recv(deadline);
    // Events are thrown away; only the kind of the first error decides the result, and Closed
    // means the channel has ended.
    if (!event) return event.error() == RecvError::Closed;
  }
}

// Gives each test its own temp directory and log capture, and holds at most one manager in
// manager_ so that TearDown can stop whatever a failed test left running.
class ServerManagerTest : public ::testing::Test {
 protected:
  // These are process-wide environment variables that the relay inherits: the fake relay skips
  // HTTP and records itself to record_path(), and clearing the scenario keeps an earlier test's
  // choice out of this one.
  void SetUp() override {
    ::setenv("FAKE_RELAY_NO_HTTP", "1", 1);
    ::setenv("FAKE_RELAY_RECORD", record_path().c_str(), 1);
    ::unsetenv("FAKE_RELAY_SCENARIO");
  }

  void TearDown() override {
    // A failed assertion must not leave a relay behind.
    if (manager_ && manager_->has_child()) manager_->stop(2s);
    manager_.reset();
    // Every variable a fixture test sets is removed here, so the next test's relay inherits none
    // of them.
    for (const char* name : {"FAKE_RELAY_NO_HTTP", "FAKE_RELAY_RECORD", "FAKE_RELAY_SCENARIO", "FAKE_RELAY_DELAY_MS",
                             "FAKE_RELAY_RESUME", "velmor_AGENT_BUNDLE"}) {
      ::unsetenv(name);
    }
  }

  fs::path record_path() const { return dir_ / "record.json"; }
  fs::path data_root() const { return dir_ / "root"; }

  // Each call builds a fresh config rooted in this test's directory, so a test may change its copy
  // freely.
  SidecarConfig config() const { return test::fake_relay_config(dir_.path()); }

  ServerManagerOptions options() const {
    ServerManagerOptions options;
    // Every manager built here gets a spawn host rooted at data_root(), inside the temp directory.
    options.spawn_host = test::spawn_host_at(data_root());
    return options;
  }

  ServerManager& manager(SidecarConfig config, ServerManagerOptions options) {
    // Assigning destroys any earlier manager, so a loop gets a fresh one for each case; a returned
    // reference is valid only until the next call.
    manager_ = std::make_unique<ServerManager>(std::move(config), std::move(options));
    return *manager_;
  }
  ServerManager& manager() { return manager(config(), options()); }

  // Starts the relay in `scenario` and waits for its READY.
  EventReceiver start_ready(ServerManager& m, const char* scenario) {
    ::setenv("FAKE_RELAY_SCENARIO", scenario, 1);
    // The scenario is set before start because the relay takes it from the environment it inherits
    // at spawn.
    auto events = m.start();
    if (!events) {
      ADD_FAILURE() << events.error().text();
      // An empty receiver is returned on failure; callers check it with ASSERT_TRUE before using
      // it.
      return {};
    }
    // READY must be the first event; any other event is reported, but the receiver is still
    // returned.
    expect_event<ipc::IpcEvent::Ready>(next_event(*events));
    return std::move(*events);
  }

  nlohmann::json record() const { return nlohmann::json::parse(dir_.read("record.json")); }
  // Each command the relay read from stdin, one JSON line per command, as the fake relay recorded
  // it.
  std::string stdin_record() const { return dir_.read("record.json.stdin"); }

  velmor::testing::TempDir dir_;
  LogCapture logs_;
  std::unique_ptr<ServerManager> manager_;
};

// ---- start and its environment ----------------------------------------------------

TEST_F(ServerManagerTest, PackagedStartRunsNodeWithTheBundleAndItsEnvironment) {
  ::setenv("velmor_AGENT_BUNDLE", "/inherited/agent.cjs", 1);
  ServerManager& m = manager();
  // A new manager is at generation 0, and a successful start raises it by one.
  EXPECT_EQ(m.generation(), 0u);
  EventReceiver events = start_ready(m, "normal");
  ASSERT_TRUE(events);

  EXPECT_TRUE(m.has_child());
  // No decide_spawn is set, so the packaged bundle runs and overlay() stays empty.
  EXPECT_FALSE(m.overlay());
  EXPECT_TRUE(m.started_at());
  EXPECT_EQ(m.generation(), 1u);
  EXPECT_TRUE(fs::is_directory(config().data_dir));

  const auto rec = record();
  const fs::path bundle = config().bundle;
  // node gets only the bundle path and runs in the bundle's directory; canonical() removes symlink
  // differences in the temp path.
  EXPECT_EQ(rec["argv"], nlohmann::json::array({node_path().string(), bundle.string()}));
  EXPECT_EQ(fs::canonical(rec["cwd"].get<std::string>()), fs::canonical(bundle.parent_path()));
  const auto& env = rec["env"];
  EXPECT_EQ(env["PORT"], "3847");
  EXPECT_EQ(env["HTTPS_PORT"], "3848");
  EXPECT_EQ(env["velmor_DATA_DIR"], config().data_dir.string());
  EXPECT_EQ(env["NODE_PATH"], (bundle.parent_path() / "node_modules").string());
  EXPECT_EQ(env["velmor_HOST_OS"], "linux");
  EXPECT_EQ(env["FAKE_RELAY_NO_HTTP"], "1");                      // inherited
  EXPECT_EQ(env["velmor_AGENT_BUNDLE"], "/inherited/agent.cjs");  // packaged: inherited value passes

  EXPECT_THAT(logs_.wait_for("Spawning packaged sidecar"),
              HasSubstr(fmt::format("reason=\"{}\"", kOverlaysDisabledReason)));
  EXPECT_THAT(logs_.wait_for("Sidecar process started"),
              HasSubstr(fmt::format("velmor_lib::sidecar: Sidecar process started pid={}", *m.pid())));
  EXPECT_EQ(logs_.count("node_modules"), 0u);  // no archive beside the bundle

  m.stop(8s);
  EXPECT_FALSE(m.has_child());
  EXPECT_FALSE(m.started_at());
  EXPECT_THAT(logs_.wait_for("Sidecar exited gracefully"), HasSubstr("status=\"exit status: 0\""));
  // stop() first writes a STOP line, and the exit status 0 shows the relay obeyed it rather than
  // being killed.
  EXPECT_THAT(stdin_record(), HasSubstr("{\"type\":\"STOP\"}\n"));
  EXPECT_EQ(m.send(ipc::IpcCommand::GetStatus{}).error().text(), "sidecar is being stopped");  // until the next start
  EXPECT_FALSE(logs_.wait_for("Sidecar stdin writer finished").empty());
  // The stop closes the event channel, so draining ends with Closed and not with a timeout.
  EXPECT_TRUE(drains_to_closed(events));
}

TEST_F(ServerManagerTest, OverlayStartRunsTheEntryWithItsArgumentsInItsDirectory) {
  ::setenv("velmor_AGENT_BUNDLE", "/inherited/agent.cjs", 1);
  const fs::path relay_dir = dir_ / "ota" / "p1" / "relay";
  fs::create_directories(relay_dir);
  // A node option placed before the entry: the preload proves it reached node.
  const fs::path preload = dir_.write("preload.cjs", "require('fs').writeFileSync(process.env.PRELOAD_MARK, 'ran');\n");
  ::setenv("PRELOAD_MARK", (dir_ / "preloaded").c_str(), 1);
  // The overlay's entry is the fake relay itself; its args are node options placed before the
  // entry, here a --require of a preload that writes 'ran' to PRELOAD_MARK.
  const sidecar_overlay::OverlaySpawn overlay{
      .publish_id = "p1",
      .relay_dir = relay_dir,
      .entry = velmor::testing::fixture("fake-relay.cjs"),
      .args = {"--require", preload.string()},
  };

  SidecarConfig cfg = config();
  cfg.ui_dist = dir_ / "ui";
  ServerManagerOptions opts = options();
  std::optional<fs::path> seen_build_info;
  bool data_dir_existed = false;
  // This replaces the packaged choice. It records the build-info path it is given (ui_dist plus
  // build-info.json) and whether the data directory already exists, which shows the manager
  // creates that directory before deciding.
  opts.decide_spawn = [&](const SidecarConfig& c, const std::optional<fs::path>& build_info, auto) -> SpawnDecision {
    seen_build_info = build_info;
    data_dir_existed = fs::is_directory(c.data_dir);
    return overlay;
  };
  ServerManager& m = manager(cfg, opts);
  EventReceiver events = start_ready(m, "normal");
  ASSERT_TRUE(events);
  ::unsetenv("PRELOAD_MARK");

  EXPECT_EQ(seen_build_info, dir_ / "ui" / "build-info.json");
  EXPECT_TRUE(data_dir_existed);
  EXPECT_EQ(m.overlay(), overlay);
  EXPECT_EQ(dir_.read("preloaded"), "ran");
  const auto rec = record();
  // Only the last argv entry is checked, because the preload arguments come before it.
  EXPECT_EQ(rec["argv"].back(), overlay.entry.string());
  EXPECT_EQ(fs::canonical(rec["cwd"].get<std::string>()), fs::canonical(relay_dir));
  // Unlike the packaged start, the overlay's environment leaves out the inherited
  // velmor_AGENT_BUNDLE.
  EXPECT_FALSE(rec["env"].contains("velmor_AGENT_BUNDLE"));
  const std::string line = logs_.wait_for("Spawning sidecar from OTA overlay");
  EXPECT_THAT(line, HasSubstr("publish_id=\"p1\""));
  EXPECT_THAT(line, HasSubstr(fmt::format("args=[\"--require\", \"{}\"]", preload.string())));

  m.stop(8s);
  EXPECT_FALSE(m.overlay());
}

TEST_F(ServerManagerTest, StartFailuresLeaveTheManagerIdle) {
  // The script exists but has mode 0644, so spawning it gives the Permission denied case.
  const fs::path not_executable = dir_.write("node-not-executable", "#!/bin/sh\n");
  ::chmod(not_executable.c_str(), 0644);
  const fs::path file = dir_.write("a-file", "");
  struct Case {
    const char* name;
    std::function<void(SidecarConfig&)> change;
    SidecarError::Kind kind;
    std::string text;
  };
  // Each case changes one field and expects an exact kind and text. "both missing" shows node is
  // checked before the bundle. The 0xFF byte appears as the replacement character. A data dir
  // whose parent is a regular file fails with os error 20.
  const std::vector<Case> cases = {
      {"both missing",
       [](SidecarConfig& c) {
         c.node = "/nonexistent/node";
         c.bundle = "/nonexistent/b.cjs";
       },
       SidecarError::Kind::NodeNotFound, "Node.js not found at: /nonexistent/node"},
      {"no runtime", [](SidecarConfig& c) { c.node.clear(); }, SidecarError::Kind::NodeNotFound,
       "Node.js not found at: "},
      {"invalid utf-8 path", [](SidecarConfig& c) { c.node = "/nonexistent/n\xFFode"; },
       SidecarError::Kind::NodeNotFound, "Node.js not found at: /nonexistent/n\xEF\xBF\xBDode"},
      {"bundle missing", [](SidecarConfig& c) { c.bundle = "/nonexistent/b.cjs"; }, SidecarError::Kind::BundleNotFound,
       "server bundle not found at: /nonexistent/b.cjs"},
      {"data dir under a file", [&](SidecarConfig& c) { c.data_dir = file / "relay-data"; },
       SidecarError::Kind::StartFailed, "failed to start sidecar: create data dir: Not a directory (os error 20)"},
      {"bundle without parent", [](SidecarConfig& c) { c.bundle = "/"; }, SidecarError::Kind::StartFailed,
       "failed to start sidecar: bundle has no parent dir"},
      {"node not executable", [&](SidecarConfig& c) { c.node = not_executable; }, SidecarError::Kind::StartFailed,
       "failed to start sidecar: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SidecarConfig cfg = config();
    c.change(cfg);
    // Each case gets a fresh manager, so the generation check below starts from 0 every time.
    ServerManager& m = manager(cfg, options());
    auto started = m.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), c.kind);
    EXPECT_EQ(started.error().text(), c.text);
    EXPECT_FALSE(m.has_child());
    EXPECT_FALSE(m.started_at());
    // A failed start must not count as a generation.
    EXPECT_EQ(m.generation(), 0u);
  }
}

TEST_F(ServerManagerTest, IdleManagerRefusesSendsAndStopsAtOnce) {
  ServerManager& m = manager();
  EXPECT_EQ(m.send(ipc::IpcCommand::SystemWake{}).error(), SidecarError::not_running());
  int hooks = 0;
  // A refused outbox send still runs its hook once, so whatever the hook gives back is not held.
  EXPECT_EQ(m.outbox().send(ipc::IpcCommand::GetStatus{}, [&hooks] { ++hooks; }).error().text(),
            "sidecar is not running");
  EXPECT_EQ(hooks, 1);
  // With no child, kill_unready, wait_for_exit and stop return at once and log nothing, as the
  // zero count of "Sidecar" shows.
  m.kill_unready();
  EXPECT_FALSE(m.wait_for_exit(10ms));
  m.stop(8s);
  EXPECT_FALSE(m.has_child());
  EXPECT_EQ(logs_.count("Sidecar"), 0u);
}

// ---- events ------------------------------------------------------------------------

TEST_F(ServerManagerTest, BurstOfTwoThousandLinesArrivesWholeAndInOrder) {
  ServerManager& m = manager();
  EventReceiver events = start_ready(m, "burst");
  ASSERT_TRUE(events);
  // Let the reader run into the full channel before anything is taken out.
  std::this_thread::sleep_for(200ms);
  // The relay sends 2000 STATUS events numbered from 0, so each count must match its index: none
  // was dropped or reordered while the channel was full.
  for (std::uint32_t i = 0; i < 2000; ++i) {
    const auto status = expect_event<ipc::IpcEvent::Status>(next_event(events));
    ASSERT_EQ(status.client_count, i);
  }
  EXPECT_EQ(events.try_recv().error(), RecvError::Timeout);  // nothing beyond the burst
  m.stop(8s);
  EXPECT_TRUE(drains_to_closed(events));
}

TEST_F(ServerManagerTest, InvalidUtf8EndsNoReader) {
  ServerManager& m = manager();
  EventReceiver events = start_ready(m, "invalid-utf8");
  ASSERT_TRUE(events);
  // The bad stdout line is refused as an event; the line after it still arrives.
  EXPECT_EQ(expect_event<ipc::IpcEvent::Status>(next_event(events)).client_count, 7u);
  // On stderr the invalid bytes are replaced by U+FFFD and the line is logged, not rejected.
  EXPECT_THAT(logs_.wait_for("sidecar::stderr: fake relay: invalid UTF-8 follows:"), HasSubstr("\xEF\xBF\xBD"));
  EXPECT_FALSE(logs_.wait_for("Failed to parse IPC event").empty());

  // Both readers are still at work: the relay's later output on either
  // stream still arrives.
  ASSERT_TRUE(m.send(ipc::IpcCommand::GetStatus{}));
  expect_event<ipc::IpcEvent::Status>(next_event(events));
  m.stop(8s);
  // This relay log line comes over stderr, so it shows the stderr reader is still working after
  // the bad line.
  EXPECT_FALSE(logs_.wait_for("STOP received; shutting down").empty());
  EXPECT_TRUE(drains_to_closed(events));
  EXPECT_FALSE(logs_.wait_for("Sidecar stdout reader finished").empty());
}

TEST_F(ServerManagerTest, CommandsAreWrittenInOrderAndInvalidUtf8IsReplacedNotDropped) {
  ServerManager& m = manager();
  EventReceiver events = start_ready(m, "normal");
  ASSERT_TRUE(events);
  ASSERT_TRUE(m.send(ipc::IpcCommand::SystemWake{}));
  // The 0xFF byte in the tab id is replaced by U+FFFD when the command is serialised, and the
  // command keeps its place in the order.
  ASSERT_TRUE(m.send(ipc::IpcCommand::BrowserTabClosed{.tab_id = "bad \xFF id"}));
  ASSERT_TRUE(m.send(ipc::IpcCommand::BrowserTabActivated{.tab_id = "2"}));
  m.stop(8s);
  EXPECT_THAT(stdin_record(), HasSubstr("{\"type\":\"SYSTEM_WAKE\"}\n"
                                        "{\"type\":\"BROWSER_TAB_CLOSED\",\"tabId\":\"bad \xEF\xBF\xBD id\"}\n"
                                        "{\"type\":\"BROWSER_TAB_ACTIVATED\",\"tabId\":\"2\"}\n"
                                        "{\"type\":\"STOP\"}\n"));
}

// ---- stopping and killing -------------------------------------------------------

TEST_F(ServerManagerTest, RelayIgnoringStopIsKilledAfterTheTimeout) {
  ServerManager& m = manager();
  EventReceiver events = start_ready(m, "ignore-stop");
  ASSERT_TRUE(events);
  // The 300ms timeout runs out while the ignore-stop relay keeps running, so stop() kills it and
  // logs a warning instead of a graceful exit.
  m.stop(300ms);
  EXPECT_FALSE(m.has_child());
  EXPECT_FALSE(logs_.wait_for("WARN velmor_lib::sidecar: Sidecar did not exit within timeout, killing").empty());
  EXPECT_EQ(logs_.count("Sidecar exited gracefully"), 0u);
  EXPECT_TRUE(drains_to_closed(events));  // it is gone
}

TEST_F(ServerManagerTest, RelayThatNeverReadsHoldsUpNoSendAndItsStopIsNoError) {
  ServerManagerOptions opts = options();
  // A 256 KiB queue: 400 results of 4096 bytes each come to about 1.6 MB, more than the queue
  // holds while the relay reads nothing.
  opts.queue_bytes = 256 << 10;
  ServerManager& m = manager(config(), opts);
  EventReceiver events = start_ready(m, "no-stdin-read");
  ASSERT_TRUE(events);

  // Fill the relay's pipe and then the queue: no send waits, and a result's
  // hook runs only once its line is in the pipe.
  const std::string big(4096, 'x');
  auto result = [&big] { return ipc::IpcCommand::BrowserEvalResult{.request_id = "r", .tab_id = "1", .result = big}; };
  std::size_t dropped = 0;
  const auto started = Clock::now();
  for (int i = 0; i < 400; ++i) {
    // Each refusal is counted, and the total must match the single WARN logged at the stop.
    if (auto sent = m.send(result()); !sent) {
      EXPECT_EQ(sent.error(), SidecarError::not_reading());
      EXPECT_TRUE(sent.error().said());
      ++dropped;
    }
  }
  // No send blocks on the full pipe: all 400 finish within kNoHang.
  EXPECT_LT(Clock::now() - started, kNoHang);
  EXPECT_GT(dropped, 0u);
  std::atomic<int> hooks = 0;
  // A Reserved send is accepted even though the bounded queue is full, and its hook must wait
  // until the line is in the pipe.
  ASSERT_TRUE(m.outbox().send(result(), [&hooks] { ++hooks; }, Room::Reserved));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(hooks.load(), 0) << "the result's room came back before the relay read it";

  // stop() runs on another thread under a kNoHang bound, which shows STOP cannot hang on the full
  // pipe; the 300ms timeout then kills the relay.
  auto stopping = std::async(std::launch::async, [&m] { m.stop(300ms); });
  ASSERT_EQ(stopping.wait_for(kNoHang), std::future_status::ready);
  EXPECT_FALSE(m.has_child());
  EXPECT_EQ(hooks.load(), 1) << "the room of a result never written is given back at the stop";
  EXPECT_FALSE(logs_.wait_for("Sidecar did not exit within timeout, killing").empty());
  EXPECT_TRUE(drains_to_closed(events));
  // Sends after the stop are refused, said once with the stop's unwritten lines.
  EXPECT_EQ(m.send(ipc::IpcCommand::GetStatus{}).error(), SidecarError::stopping());
  EXPECT_EQ(m.send(ipc::IpcCommand::GetStatus{}).error().text(), "sidecar is being stopped");
  EXPECT_EQ(logs_.count("INFO velmor_lib::sidecar: The sidecar is being stopped: commands for it are no longer sent"),
            1u);
  // The drops are reported once, at the stop, with their count and queue_bytes, and not once for
  // each refused send.
  EXPECT_EQ(logs_.count(fmt::format("WARN velmor_lib::sidecar: Dropped {} commands for the sidecar while it was not "
                                    "reading: they did not fit the {} bytes that may wait for it",
                                    dropped, opts.queue_bytes)),
            1u)
      << logs_.all();
  // Neither the drops nor the kill are logged as errors.
  EXPECT_EQ(logs_.count("ERROR"), 0u) << logs_.all();
}

TEST_F(ServerManagerTest, RelayThatPausesGetsEverythingThatFitInOrderOnceItReadsAgain) {
  ::setenv("FAKE_RELAY_RESUME", (dir_ / "resume").c_str(), 1);
  ServerManagerOptions opts = options();
  opts.queue_bytes = 256 << 10;
  ServerManager& m = manager(config(), opts);
  EventReceiver events = start_ready(m, "pause-stdin");
  ASSERT_TRUE(events);

  // Numbered results until the queue has no room for several, with a
  // reserved one (a script's, whose room is counted elsewhere) among them.
  std::vector<std::string> delivered;
  std::size_t dropped = 0;
  std::atomic<int> reserved_written = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string id = fmt::format("n{}", i);
    // Send 150 is Reserved, so it is accepted whatever bounded room is left, and n150 must be
    // among the delivered ids.
    const bool reserved = i == 150;
    auto sent = m.outbox().send(
        ipc::IpcCommand::BrowserEvalResult{.request_id = id, .tab_id = "1", .result = std::string(4096, 'x')},
        [&reserved_written, reserved] { reserved_written += reserved ? 1 : 0; },
        reserved ? Room::Reserved : Room::Bounded);
    if (sent) {
      delivered.push_back(id);
    } else {
      ++dropped;
    }
  }
  // Every send is either delivered or dropped, and the queue must have run out of room at least
  // once.
  EXPECT_EQ(dropped, 200u - delivered.size());
  EXPECT_GT(dropped, 0u);
  EXPECT_NE(std::find(delivered.begin(), delivered.end(), "n150"), delivered.end());
  std::this_thread::sleep_for(200ms);
  // The reserved hook has not run, because its line still waits behind the paused pipe.
  EXPECT_EQ(reserved_written.load(), 0);
  EXPECT_EQ(logs_.count("Dropped"), 0u) << "said before the pause ended";

  // Reading again: everything that waited arrives in order, the pause's
  // drops are said once, and sends go through again.
  dir_.write("resume", "");
  EXPECT_FALSE(logs_.wait_for(fmt::format("WARN velmor_lib::sidecar: Dropped {} commands for the sidecar while it "
                                          "was not reading",
                                          dropped))
                   .empty());
  // The reserved line has now been written, so its hook ran exactly once.
  EXPECT_EQ(reserved_written.load(), 1);
  ASSERT_TRUE(m.send(ipc::IpcCommand::BrowserTabActivated{.tab_id = "after"}));
  m.stop(8s);
  EXPECT_FALSE(logs_.wait_for("Sidecar exited gracefully").empty());
  EXPECT_EQ(logs_.count("Dropped"), 1u);
  EXPECT_EQ(logs_.count("being stopped"), 0u) << "a stop whose relay read everything has nothing to say";
  const std::string written = stdin_record();
  std::vector<std::string> arrived;
  for (auto at = written.find("\"requestId\":\"n"); at != std::string::npos;
       at = written.find("\"requestId\":\"n", at + 1)) {
    // at + 13 skips "requestId":" and lands on the n, so each id such as n42 is read up to its
    // closing quote.
    const auto start = at + 13;
    arrived.push_back(written.substr(start, written.find('"', start) - start));
  }
  // The relay read exactly the accepted sends, in send order, and none of the refused ones.
  EXPECT_EQ(arrived, delivered);
  EXPECT_THAT(written, HasSubstr("{\"type\":\"BROWSER_TAB_ACTIVATED\",\"tabId\":\"after\"}\n{\"type\":\"STOP\"}\n"));
  EXPECT_EQ(logs_.count("ERROR"), 0u) << logs_.all();
}

TEST_F(ServerManagerTest, AnOutboxReachesWhicheverRelayIsHeld) {
  ServerManager& m = manager();
  // Taken once before any start, the outbox follows the held relay: refused while idle, delivered
  // to the first relay, refused after its stop, delivered to the second.
  const RelayOutbox outbox = m.outbox();
  EXPECT_EQ(outbox.send(ipc::IpcCommand::SystemWake{}).error(), SidecarError::not_running());
  EventReceiver first = start_ready(m, "normal");
  ASSERT_TRUE(first);
  ASSERT_TRUE(outbox.send(ipc::IpcCommand::BrowserTabActivated{.tab_id = "one"}));
  m.stop(8s);
  EXPECT_FALSE(logs_.wait_for("Sidecar stdin writer finished").empty());
  // After the first stop the outbox refuses with stopping until the next start.
  EXPECT_EQ(outbox.send(ipc::IpcCommand::GetStatus{}).error(), SidecarError::stopping());
  EventReceiver second = start_ready(m, "normal");
  ASSERT_TRUE(second);
  ASSERT_TRUE(outbox.send(ipc::IpcCommand::BrowserTabActivated{.tab_id = "two"}));
  m.stop(8s);
  const std::string written = stdin_record();
  EXPECT_THAT(written, HasSubstr("{\"type\":\"BROWSER_TAB_ACTIVATED\",\"tabId\":\"one\"}\n{\"type\":\"STOP\"}\n"
                                 "{\"type\":\"BROWSER_TAB_ACTIVATED\",\"tabId\":\"two\"}\n{\"type\":\"STOP\"}\n"));
  EXPECT_EQ(written.find("GET_STATUS"), std::string::npos) << "a send refused by the stop reached the next relay";
}

TEST_F(ServerManagerTest, RelayExitingByItselfIsHeldUntilStop) {
  ServerManager& m = manager();
  // The exit-75 relay ends by itself with code 75 after READY.
  EventReceiver events = start_ready(m, "exit-75");
  ASSERT_TRUE(events);
  EXPECT_TRUE(drains_to_closed(events));
  EXPECT_FALSE(logs_.wait_for("Sidecar stdout reader finished").empty());
  EXPECT_FALSE(logs_.wait_for("Sidecar stderr reader finished").empty());
  const auto status = m.wait_for_exit(kNoHang);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 75);
  // The exited child is still held: has_child stays true, and start refuses with already_running
  // until stop reaps it.
  EXPECT_TRUE(m.has_child());
  EXPECT_EQ(m.start().error(), SidecarError::already_running());

  // The first command after the relay's end fails to be written, once; from
  // then on sends are refused.
  auto refused = [&] { return !m.send(ipc::IpcCommand::GetStatus{}); };
  // Sends are polled every 10ms under the kNoHang deadline; earlier sends may still be accepted,
  // because the failure shows only once the writer hits the broken pipe.
  const auto deadline = Clock::now() + kNoHang;
  while (!refused() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m.send(ipc::IpcCommand::GetStatus{}).error(), SidecarError::not_running());
  // The broken pipe is logged once, not for each refused send.
  EXPECT_EQ(logs_.count("Failed to write to sidecar stdin: Broken pipe (os error 32)"), 1u) << logs_.all();

  m.stop(8s);
  EXPECT_FALSE(m.has_child());
  // Stopping a relay that already exited still reports its recorded status 75 as a graceful exit.
  EXPECT_THAT(logs_.wait_for("Sidecar exited gracefully"), HasSubstr("status=\"exit status: 75\""));
}

TEST_F(ServerManagerTest, KillUnreadyKillsButKeepsTheRelayUntilStop) {
  ServerManager& m = manager();
  ::setenv("FAKE_RELAY_SCENARIO", "never-ready", 1);
  auto events = m.start();
  ASSERT_TRUE(events) << events.error().text();
  // The generation after this start, so the restart below can be shown to add exactly one.
  const std::uint64_t generation = m.generation();

  // The never-ready relay never sends READY; kill_unready kills it, which closes the events, but
  // the child stays held.
  m.kill_unready();
  EXPECT_TRUE(drains_to_closed(*events));
  const auto status = m.wait_for_exit(kNoHang);
  ASSERT_TRUE(status);
  // The exit status carries the SIGKILL signal rather than an exit code.
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(m.has_child());
  EXPECT_TRUE(m.started_at());
  EXPECT_EQ(m.start().error().text(), "sidecar is already running");
  EXPECT_EQ(logs_.count("Could not kill"), 0u);

  // Only stop releases the held child; after that a fresh start succeeds.
  m.stop(8s);
  EXPECT_FALSE(m.has_child());
  auto again = start_ready(m, "normal");
  ASSERT_TRUE(again);
  EXPECT_EQ(m.generation(), generation + 1);
  m.stop(8s);
}

}  // namespace
}  // namespace velmor::sidecar
