/*
 * Checks the Linux power code. It decodes logind PrepareForSleep signal bodies into wake
 * callbacks, takes sleep prevention and applies saved settings at startup while the system bus is
 * unreachable, and ends the monitor loop when it cannot connect or later loses its connection. The
 * NoSystemBus fixture points DBUS_SYSTEM_BUS_ADDRESS at a socket path in a temporary directory
 * that nothing listens on. PrivateBus starts a real dbus-daemon so that a connection can be made
 * and then cut. Every test that changes the bus address puts the old value back, or unsets it,
 * before it ends.
 */
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "power/home_hub_settings.hpp"
#include "power/power_monitor.hpp"
#include "power/prepare_for_sleep.hpp"
#include "power/sleep_inhibit.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace velmor::power {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using velmor::testing::LogCapture;
using velmor::testing::TempDir;

// Counts on_wake calls, so a test sees how many signal bodies reached the handler as a resume.
struct CountingHandler final : WakeHandler {
  int wakes = 0;
  void on_wake() override { ++wakes; }
};

TEST(PrepareForSleepTest, OnlyAResumeReachesTheHandler) {
  LogCapture log;
  CountingHandler handler;
  // Sinking the floating references gives the test one reference to each value, which it drops
  // itself at the end.
  GVariant* sleeping = g_variant_ref_sink(g_variant_new("(b)", TRUE));
  GVariant* resumed = g_variant_ref_sink(g_variant_new("(b)", FALSE));
  GVariant* wrong = g_variant_ref_sink(g_variant_new("(s)", "false"));
  GVariant* two = g_variant_ref_sink(g_variant_new("(bb)", FALSE, FALSE));

  // A body of true means the system is going to sleep: it must neither wake the handler nor log.
  linux_impl::dispatch_prepare_for_sleep(handler, sleeping);
  EXPECT_EQ(handler.wakes, 0);
  EXPECT_THAT(log.lines(), IsEmpty());

  for (GVariant* bad : {wrong, two}) {
    linux_impl::dispatch_prepare_for_sleep(handler, bad);
  }
  linux_impl::dispatch_prepare_for_sleep(handler, nullptr);
  EXPECT_EQ(handler.wakes, 0);
  // Each of the three malformed inputs — wrong type, two fields and null — logs exactly one
  // warning and wakes nothing.
  EXPECT_EQ(log.count("WARN velmor_lib::power::linux_impl: Power monitor: failed to parse PrepareForSleep args: "), 3u)
      << log.all();

  // A proper resume after the bad bodies is still seen, once.
  linux_impl::dispatch_prepare_for_sleep(handler, resumed);
  EXPECT_EQ(handler.wakes, 1);
  EXPECT_EQ(log.count("INFO velmor_lib::power::linux_impl: Power monitor: system wake detected via "
                      "PrepareForSleep(false)"),
            1u)
      << log.all();

  for (GVariant* v : {sleeping, resumed, wrong, two}) g_variant_unref(v);
}

// Points the system bus at a socket nobody listens on for one test.
class NoSystemBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old address is kept so TearDown can restore it, or unset the variable if there was none.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }
  TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(NoSystemBus, TakingFailsAtOnceAndLeavesNothingHeld) {
  LogCapture log;
  // Fails on the connect step, and the error text starts with the connection failure.
  auto taken = enable_sleep_prevention();
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().text(), StartsWith("Failed to connect to system D-Bus: "));
  EXPECT_FALSE(is_sleep_prevention_active());
  disable_sleep_prevention();  // nothing held: no effect
  EXPECT_FALSE(is_sleep_prevention_active());
  // The operations themselves log nothing.
  EXPECT_THAT(log.lines(), IsEmpty());
}

// Startup reads the saved record from the given root. It tries to take sleep prevention only when
// both preventSleep and homeHubEnabled are set. Against the dead bus that attempt fails and logs
// one warning, so the warning count shows whether it tried.
TEST_F(NoSystemBus, StartUpTriesOnlyWhenModeAndOptionAreBothOn) {
  struct Case {
    HomeHubSettings stored;
    bool tries;
  };
  const Case cases[] = {
      {{.preventSleep = true, .homeHubEnabled = true}, true},
      {{.preventSleep = true, .homeHubEnabled = false}, false},
      {{.launchAtLogin = true, .preventSleep = false, .homeHubEnabled = true}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.stored.preventSleep << c.stored.homeHubEnabled);
    LogCapture log;
    TempDir root;
    HomeHubSettings::save(root.path(), c.stored);
    apply_persisted_settings_on_startup(root.path());
    EXPECT_EQ(log.count("WARN velmor_lib::power: Failed to re-acquire sleep prevention on startup: Failed to connect "
                        "to system D-Bus: "),
              c.tries ? 1u : 0u)
        << log.all();
    EXPECT_FALSE(is_sleep_prevention_active());
  }
}

TEST_F(NoSystemBus, MonitorEndsWithOneWarning) {
  LogCapture log;
  CountingHandler handler;
  std::atomic<bool> stop{false};
  // Runs on the test's own thread. It returns once the connection fails, so no listening message
  // is logged.
  linux_impl::linux_power_monitor(handler, stop);  // returns: nothing to listen on
  EXPECT_EQ(log.count("WARN velmor_lib::power::linux_impl: Power monitor: failed to connect to system D-Bus: "), 1u)
      << log.all();
  EXPECT_EQ(log.count("listening"), 0u);
  EXPECT_EQ(handler.wakes, 0);
}

}  // namespace
}  // namespace velmor::power

namespace velmor::power {
namespace {

// A bus daemon of the test's own, standing in for the system bus.
class PrivateBus {
 public:
  // With --fork the daemon detaches, and --print-pid=1 writes its pid to standard output, which
  // the shell redirects into a file that is read once system() returns 0.
  PrivateBus() {
    const auto socket = dir_ / "bus";
    const std::string command = "dbus-daemon --session --fork --nopidfile --print-pid=1 --address=unix:path=" +
                                socket.string() + " > " + (dir_ / "pid").string();
    started_ = std::system(command.c_str()) == 0;
    if (started_) {
      std::ifstream in(dir_ / "pid");
      in >> pid_;
      address_ = "unix:path=" + socket.string();
    }
  }
  ~PrivateBus() { stop(); }
  // Requires a pid read from the file, not just a zero exit status.
  bool started() const { return started_ && pid_ > 0; }
  const std::string& address() const { return address_; }
  // Clears the pid after signalling, so the destructor does not send a second SIGTERM to a pid
  // that may have been reused.
  void stop() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    pid_ = 0;
  }

 private:
  TempDir dir_;
  bool started_ = false;
  pid_t pid_ = 0;
  std::string address_;
};

TEST(PowerMonitorTest, ALostBusEndsTheMonitorWithAWarning) {
  PrivateBus bus;
  ASSERT_TRUE(bus.started());
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);

  LogCapture log;
  CountingHandler handler;
  std::atomic<bool> stop{false};
  std::promise<void> ended;
  auto ended_future = ended.get_future();
  std::thread monitor([&] {
    linux_impl::linux_power_monitor(handler, stop);
    ended.set_value();
  });
  // The listening line shows the monitor has subscribed before the bus is killed, so the test
  // exercises a lost connection rather than a failed connect.
  EXPECT_THAT(log.wait_for("Power monitor: listening for systemd-logind PrepareForSleep signals",
                           std::chrono::seconds(20)),
              Not(IsEmpty()));
  bus.stop();
  // The thread ends by itself rather than spinning on a dead connection.
  const bool finished = ended_future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // If the monitor has not ended by itself, the stop flag lets join return. The test still fails
  // through finished.
  if (!finished) stop = true;
  monitor.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(log.count("WARN velmor_lib::power::linux_impl: Power monitor: system D-Bus connection lost, wake "
                      "detection stopped: "),
            1u)
      << log.all();
  EXPECT_EQ(handler.wakes, 0);

  if (saved) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace velmor::power
