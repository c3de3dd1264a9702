// A relay's output cannot grow the host without bound: the manager runs the
// robust test relay's flood with a small line limit and checks what arrives
// and what is logged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "sidecar/log_shape.hpp"
#include "sidecar/relay_fixture.hpp"
#include "sidecar/relay_runtime.hpp"
#include "sidecar/server_manager.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace velmor::sidecar {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using velmor::testing::LogCapture;

constexpr std::size_t kLimit = 4096;

class RelayOutputBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_RELAY_NO_HTTP", "1", 1);
    ::setenv("ROBUST_RELAY_SCENARIO", "flood", 1);
    ::setenv("ROBUST_RELAY_LIMIT", std::to_string(kLimit).c_str(), 1);
    ::setenv("ROBUST_RELAY_HUGE_BYTES", "1000000", 1);
    ::setenv("ROBUST_RELAY_STDERR_BYTES", "65536", 1);
  }
  void TearDown() override {
    for (const char* name : {"FAKE_RELAY_NO_HTTP", "ROBUST_RELAY_SCENARIO", "ROBUST_RELAY_LIMIT",
                             "ROBUST_RELAY_HUGE_BYTES", "ROBUST_RELAY_STDERR_BYTES"}) {
      ::unsetenv(name);
    }
  }

  velmor::testing::TempDir dir_;
  LogCapture logs_;
};

std::uint32_t next_client_count(EventReceiver& events) {
  auto event = events.recv(std::chrono::steady_clock::now() + test::kNoHang);
  if (!event) {
    ADD_FAILURE() << "no event";
    return 0;
  }
  const auto* status = event->get_if<ipc::IpcEvent::Status>();
  if (!status) {
    ADD_FAILURE() << "unexpected event " << ipc::debug(*event);
    return 0;
  }
  return status->client_count;
}

TEST_F(RelayOutputBoundsTest, LinesPastTheLimitAreDroppedWithTheirLengthAndLaterEventsArriveIntact) {
  SidecarConfig config = test::fake_relay_config(dir_.path());
  config.bundle = velmor::testing::fixture("robust-relay.cjs");
  ServerManagerOptions options;
  options.spawn_host = test::spawn_host_at(dir_ / "root");
  options.max_line_bytes = kLimit;
  ServerManager manager(config, options);
  auto events = manager.start();
  ASSERT_TRUE(events) << events.error().text();
  ASSERT_TRUE(events->recv(std::chrono::steady_clock::now() + test::kNoHang)->is<ipc::IpcEvent::Ready>());

  // Just under the limit arrives; just over it and the unterminated megabyte
  // do not, and the STATUS glued behind the latter is not lost.
  EXPECT_EQ(next_client_count(*events), 101u);
  EXPECT_EQ(next_client_count(*events), 103u);
  EXPECT_EQ(next_client_count(*events), 104u);
  EXPECT_FALSE(logs_.wait_for("sidecar::stderr: flood done").empty());

  EXPECT_EQ(logs_.count(" WARN velmor_lib::sidecar: Dropped a 4097 byte line from the sidecar's standard output: "
                        "longer than the 4096 byte limit"),
            1u)
      << logs_.all();
  EXPECT_EQ(logs_.count(" WARN velmor_lib::sidecar: Dropped a 1000000 byte line from the sidecar's standard output"),
            1u);
  EXPECT_EQ(logs_.count("sidecar::stderr: eeee"), 64u);
  manager.stop(8s);
}

TEST(RelayTextInLogs, LongRelayTextIsCutWithANoteOfWhatWasLeftOut) {
  LogCapture logs("trace");
  const std::string huge(100'000, 'z');
  log_sidecar_event(ipc::IpcEvent(ipc::IpcEvent::Error{huge}));
  const auto lines = logs.matching("Sidecar event");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), ipc::shape_for_log::kMaxLoggedBytes + 200);
  EXPECT_THAT(lines[0], HasSubstr(" more bytes]"));

  // A refused line: its shape is cut the same way, and says how long the line was.
  const std::string refused = "[\"" + huge + "\"";
  const std::string shape = ipc::shape_for_log::of_line_clipped(refused);
  EXPECT_LT(shape.size(), ipc::shape_for_log::kMaxLoggedBytes + 100);
  EXPECT_THAT(shape, HasSubstr(std::to_string(refused.size() - ipc::shape_for_log::kMaxLoggedBytes) +
                               " more bytes of the line]"));
  EXPECT_THAT(shape, ::testing::Not(HasSubstr("zzz")));
}

}  // namespace
}  // namespace velmor::sidecar
