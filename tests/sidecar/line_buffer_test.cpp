/*
 * Tests LineBuffer, which takes chunks of the relay's output, cuts them into lines, trims Unicode
 * white space, skips blank lines silently and parses each remaining line into an IpcEvent. The
 * fixture captures the velmor_lib::ipc target at warn level. warnings() extracts the reason after
 * the fixed prefix, so tests can check that a refused line is logged as its redacted shape and
 * never raw. Separate tests cover shape_for_log::of_line, which produces that shape, and
 * trim_unicode_white_space directly.
 */
#include "sidecar/line_buffer.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unicode_trim.hpp"
#include "sidecar/log_shape.hpp"
#include "support/log_capture.hpp"

namespace velmor::ipc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using velmor::testing::LogCapture;

// Matched anywhere in a captured line, so whatever the capture puts before " WARN" is ignored.
constexpr std::string_view kWarnPrefix = " WARN velmor_lib::ipc: Failed to parse IPC event: ";

class LineBufferTest : public ::testing::Test {
 protected:
  // Each test starts with a warn-level capture of the ipc target; record can later replace it with
  // another filter.
  void SetUp() override { record("velmor_lib::ipc=warn"); }

  // Starts a fresh capture with `filter`.
  void record(std::string_view filter) { logs_.emplace(filter); }
  // The logged text after "Failed to parse IPC event: ", one per WARN line.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& line : logs_->lines()) {
      auto at = line.find(kWarnPrefix);
      // The length subtracts one beyond the prefix, so the last character of each captured line is
      // dropped from the returned text.
      if (at != std::string::npos) out.push_back(line.substr(at + kWarnPrefix.size(), line.size() - at - kWarnPrefix.size() - 1));
    }
    return out;
  }

  // Held in an optional so record can end the previous capture and start a new one with emplace.
  std::optional<LogCapture> logs_;
  // One buffer per test; an unfinished line is kept between feed calls until its end arrives.
  LineBuffer buffer_;
};

const std::string kReady = R"({"type":"READY","port":3847,"httpsPort":3848})";
const std::string kStatus =
    R"({"type":"STATUS","isRunning":true,"extensionConnected":false,"clientCount":1,"httpsEnabled":false})";

// A chunk ending mid-line yields only the complete lines. Here the first feed returns READY and
// keeps 20 characters of STATUS, and the second feed completes it.
TEST_F(LineBufferTest, FramesLinesAcrossChunks) {
  auto first = buffer_.feed(kReady + "\n" + kStatus.substr(0, 20));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].is<IpcEvent::Ready>());

  auto second = buffer_.feed(kStatus.substr(20) + "\n");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0].is<IpcEvent::Status>());

  // Two partial feeds return nothing; the third completes STATUS and adds two whole lines, giving
  // three events in arrival order.
  EXPECT_THAT(buffer_.feed(kStatus.substr(0, 10)), IsEmpty());
  EXPECT_THAT(buffer_.feed(kStatus.substr(10, 10)), IsEmpty());
  auto third = buffer_.feed(kStatus.substr(20) + "\n" + R"({"type":"STOPPED"})" + "\n" + R"({"type":"ERROR","error":"e"})" + "\n");
  ASSERT_EQ(third.size(), 3u);
  EXPECT_TRUE(third[0].is<IpcEvent::Status>());
  EXPECT_TRUE(third[1].is<IpcEvent::Stopped>());
  EXPECT_TRUE(third[2].is<IpcEvent::Error>());
  EXPECT_THAT(warnings(), IsEmpty());
}

// Feeding one byte at a time must give the same events. This holds even when the two bytes of "é"
// arrive in separate calls, and the "\r\n\n" shows CR trimmed and the empty line skipped.
TEST_F(LineBufferTest, ByteByByteFeedingGivesTheSameEvents) {
  std::string stream = kReady + "\r\n\n" + kStatus + "\n" + R"({"type":"NOTIFY_USER","title":"é","body":"b"})" + "\n";
  std::vector<IpcEvent> events;
  for (char c : stream) {
    for (auto& event : buffer_.feed(std::string_view(&c, 1))) events.push_back(std::move(event));
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].is<IpcEvent::Ready>());
  EXPECT_TRUE(events[1].is<IpcEvent::Status>());
  EXPECT_EQ(events[2].get_if<IpcEvent::NotifyUser>()->title, "é");
}

TEST_F(LineBufferTest, TrimsUnicodeWhiteSpaceAndSkipsBlankLinesSilently) {
  // CR LF, tabs, NBSP (U+00A0), ideographic space (U+3000), line separator (U+2028).
  auto events = buffer_.feed("  " + kReady + "\r\n" + "\t\r \xC2\xA0\xE3\x80\x80\n\n" + "\xE2\x80\xA8" + kStatus +
                             "\xC2\xA0\n");
  // The line holding only white space and the empty line produce neither an event nor a log line.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].is<IpcEvent::Ready>());
  EXPECT_TRUE(events[1].is<IpcEvent::Status>());
  EXPECT_THAT(logs_->lines(), IsEmpty());
}

// READY with a string port is refused and logged as the reason plus the shape, with keys sorted
// and the string replaced by its length. The following valid READY still becomes an event.
TEST_F(LineBufferTest, RefusedLineIsLoggedAsItsShapeAndReadingGoesOn) {
  auto events = buffer_.feed(R"({"type":"READY","port":"x","httpsPort":3848})"
                             "\n" +
                             kReady + "\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].is<IpcEvent::Ready>());
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0],
            "invalid type for field `port`: expected an unsigned 16-bit integer, found string — line: "
            R"({"httpsPort":3848,"port":"<1 chars>","type":"READY"})");
}

// Every refused form carries a 64-character secret, and each warning must show it only as "<64
// chars>". The later lines are not JSON, so their shape replaces every string literal, keys
// included.
TEST_F(LineBufferTest, SecretOfARefusedLineNeverReachesTheLog) {
  const std::string secret(64, 'S');
  const std::vector<std::string> refused = {
      // Valid JSON, refused as an event.
      R"({"type":"READY","port":3847,"relaySessionSecret":")" + secret + R"("})",
      // Cut short: not JSON at all, but it starts like JSON.
      R"({"type":"READY","port":3847,"httpsPort":3848,"relaySessionSecret":")" + secret,
      R"({"type":"READY","relaySessionSecret":")" + secret + R"(",port:})",
      // A duplicate `type` whose last value is the secret.
      R"({"type":"READY","type":[")" + secret + R"("]})",
  };
  // The returned events are discarded; only the warnings are examined.
  for (const auto& line : refused) buffer_.feed(line + "\n");
  auto logged = warnings();
  ASSERT_EQ(logged.size(), refused.size());
  for (const auto& text : logged) {
    EXPECT_THAT(text, Not(HasSubstr("SSSS"))) << text;
    EXPECT_THAT(text, HasSubstr("<64 chars>")) << text;
  }
  EXPECT_EQ(logged[0], "missing field `httpsPort` — line: "
                       R"({"port":3847,"relaySessionSecret":"<64 chars>","type":"READY"})");
  // "type" becomes "<4 chars>" and "READY" becomes "<5 chars>"; below, "relaySessionSecret"
  // becomes "<18 chars>".
  EXPECT_THAT(logged[1], HasSubstr(R"(— line: {"<4 chars>":"<5 chars>","<4 chars>":3847,)"));
  EXPECT_THAT(logged[1], HasSubstr(R"("<18 chars>":"<64 chars>)"));
}

// Text not starting like JSON is logged whole after trimming; EndsWith confirms the trailing tab
// and CR are gone.
TEST_F(LineBufferTest, PlainTextLinesAreLoggedWholeAfterTrimming) {
  buffer_.feed("  Relay starting on port 3847\t\r\n");
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_THAT(warnings()[0], HasSubstr("— line: Relay starting on port 3847"));
  EXPECT_THAT(warnings()[0], ::testing::EndsWith("3847"));
}

// At error level the invalid line is still skipped and READY still parsed, but nothing at all is
// logged.
TEST_F(LineBufferTest, NoShapeOrLineWhenWarningsAreFilteredOut) {
  record("velmor_lib::ipc=error");
  EXPECT_THAT(buffer_.feed("not json\n" + kReady + "\n"), ElementsAre(::testing::_));
  EXPECT_THAT(logs_->lines(), IsEmpty());
}

// The debug rendering shows snake_case fields and hides the secret, while expose() still returns
// its value for use.
TEST_F(LineBufferTest, LoggedEventShowsPortsButNotTheSecret) {
  auto events =
      buffer_.feed(R"({"type":"READY","port":3847,"httpsPort":3848,"dataDir":"/d","relaySessionSecret":"hunter2hunter2"})"
                   "\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(debug(events[0]),
            R"(Ready { port: 3847, https_port: 3848, data_dir: Some("/d"), relay_session_secret: Some(SessionSecret(<redacted>)) })");
  EXPECT_EQ(events[0].get_if<IpcEvent::Ready>()->relay_session_secret->expose(), "hunter2hunter2");
}

// Valid JSON is re-emitted compact with object keys sorted and each string replaced by "<n
// chars>", counting code points. Only a string value of "type" is kept. Numbers, booleans and null
// stay, and a non-string or array "type" gets no exception.
TEST(ShapeForLog, RedactsStringsAndKeepsTheStringTag) {
  struct Case {
    std::string line;
    std::string shape;
  };
  const std::vector<Case> cases = {
      {R"({"type":"READY","port":"x"})", R"({"port":"<1 chars>","type":"READY"})"},
      // Code points, not bytes: "héllo" is five characters in six bytes.
      {R"({"type":"ERROR","error":"h\u00e9llo","e":"","z":[true,null,1.5,{"k":"ab"}]})",
       R"({"e":"<0 chars>","error":"<5 chars>","type":"ERROR","z":[true,null,1.5,{"k":"<2 chars>"}]})"},
      {"[\"a\",\"bc\",\"\xF0\x9F\x98\x80\"]", R"(["<1 chars>","<2 chars>","<1 chars>"])"},
      {R"({"requestId":"r1"})", R"({"requestId":"<2 chars>"})"},
      {R"({"type":5,"x":"y"})", R"({"type":5,"x":"<1 chars>"})"},
      {R"({"type":["READY"]})", R"({"type":["<5 chars>"]})"},
      {R"("just a string")", R"("<13 chars>")"},
      {"42", "42"},
      // Not JSON: starts like JSON, so only string literals are replaced.
      {R"({"type":"READY","port":38)", R"({"<4 chars>":"<5 chars>","<4 chars>":38)"},
      {R"({"a":"x\"y\u00e9\ud83d\ude00",})", R"({"<1 chars>":"<5 chars>",})"},
      {R"(["unterminated)", R"(["<12 chars>)"},
      // Not JSON and not starting like it: the line itself.
      {"Listening on http://127.0.0.1:3847", "Listening on http://127.0.0.1:3847"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shape_for_log::of_line(c.line), c.shape) << c.line;
  }
}

// Strips White_Space code points from both ends: ASCII ones, U+0085, U+2000, U+200A, U+202F and
// U+205F. U+3000 alone trims to empty. A lone 0xA0 or truncated 0xC2 is not decoded as NBSP and
// stops trimming at that byte.
TEST(UnicodeTrim, TrimsWhiteSpaceCodePointsOnly) {
  EXPECT_EQ(trim_unicode_white_space(" \t\r\n\v\f x y \xC2\x85\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F"),
            "x y");
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80"), "");
  // Zero-width space (U+200B) is not White_Space; stray bytes stop trimming.
  EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8Bx\xE2\x80\x8B"), "\xE2\x80\x8Bx\xE2\x80\x8B");
  EXPECT_EQ(trim_unicode_white_space(" \xA0x\xC2 "), "\xA0x\xC2");
}

}  // namespace
}  // namespace velmor::ipc
