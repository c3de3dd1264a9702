// Debug renderings of field values, time stamps and the one-line event format.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "log/timestamp.hpp"

namespace velmor::log {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(DebugText, QuotesAndEscapes) {
  const std::vector<TextCase> cases = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"l1\nl2\tx\ry", R"("l1\nl2\tx\ry")"},
      {"\x1b[31mred", R"("\u{1b}[31mred")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"it's", R"("it's")"},
      // Printable non-ASCII text stays as it is.
      {"h\xC3\xA9llo \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC", "\"h\xC3\xA9llo \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC\""},
      // C1 controls, line/paragraph separators and invisible format characters are escaped.
      {"\xC2\x85|\xC2\x9B", R"("\u{85}|\u{9b}")"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u{2028}b\u{2029}")"},
      {"\xE2\x80\xAE" "evil", R"("\u{202e}evil")"},
      // Invalid UTF-8 is shown lossily, one U+FFFD per maximal bad subpart.
      {"\xff", "\"\xEF\xBF\xBD\""},
      {"a\xE2\x82", "\"a\xEF\xBF\xBD\""},
      {"\xE2\x82z\xC0\xAF", "\"\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(DebugText, PathsAreQuotedLikeText) {
  // Paths use the same quoting and escaping as strings.
  EXPECT_EQ(debug(std::filesystem::path("/home/u/.local/share/velmor")), R"("/home/u/.local/share/velmor")");
  EXPECT_EQ(debug(std::filesystem::path("/tmp/a \"b\"\n")), R"("/tmp/a \"b\"\n")");
}

// An empty optional prints None and a filled one Some(...). Vectors print as [a, b] with each
// element rendered by debug, so strings inside stay quoted.
TEST(DebugValue, ScalarsOptionalsAndLists) {
  EXPECT_EQ(debug(true), "true");
  EXPECT_EQ(debug(false), "false");
  EXPECT_EQ(debug(3847), "3847");
  EXPECT_EQ(debug(-12), "-12");
  EXPECT_EQ(debug(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(debug(std::optional<int>{}), "None");
  EXPECT_EQ(debug(std::optional<int>{7}), "Some(7)");
  EXPECT_EQ(debug(std::optional<std::string>{"x\"y"}), R"(Some("x\"y"))");
  EXPECT_EQ(debug(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(debug(std::vector<int>{}), "[]");
}

// Doubles print the shortest digits that round-trip, and integral values keep ".0". 1e15 still
// prints positionally while 1e16 switches to exponent form, with no plus sign. Signed zero, the
// infinities and NaN each have their own spelling.
TEST(DebugValue, DoublesShortestRoundTrip) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},
      {2.0, "2.0"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-3.25, "-3.25"},
      {0.0001, "0.0001"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {-2.5e20, "-2.5e20"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(debug(value), expected);
  }
}

TEST(Fields, FieldRendersDebugAndDisplayKeepsText) {
  // field renders its value with debug (numbers bare, strings quoted), while display keeps the
  // text as given, without quotes.
  const Field port = field("port", 3847);
  EXPECT_EQ(port.name, "port");
  EXPECT_EQ(port.value, "3847");
  EXPECT_EQ(field("path", std::string("a b")).value, R"("a b")");
  EXPECT_EQ(display("error", "sidecar is not running").value, "sidecar is not running");
}

TEST(LevelName, UpperCaseNames) {
  EXPECT_EQ(level_name(Level::Error), "ERROR");
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Info), "INFO");
  EXPECT_EQ(level_name(Level::Debug), "DEBUG");
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
}

TEST(Timestamp, UtcRfc3339WithMicroseconds) {
  using namespace std::chrono;
  // Builds a time point from a count of microseconds since the Unix epoch.
  const auto at = [](std::int64_t micros) { return system_clock::time_point(microseconds(micros)); };
  EXPECT_EQ(rfc3339_micros(at(1797240901123456)), "2026-12-14T09:35:01.123456Z");
  EXPECT_EQ(rfc3339_micros(at(951868799000001)), "2000-02-29T23:59:59.000001Z");
  // The fraction has six digits even when it is zero, and the time is UTC with a Z suffix.
  EXPECT_EQ(rfc3339_micros(at(0)), "1970-01-01T00:00:00.000000Z");
  // One microsecond before the epoch gives the previous second with .999999, so negative times
  // round down rather than toward zero.
  EXPECT_EQ(rfc3339_micros(at(-1)), "1969-12-31T23:59:59.999999Z");
  // The live stamp must have the same fixed width of 27 characters.
  EXPECT_EQ(timestamp_now().size(), std::string("2026-12-14T09:35:01.123456Z").size());
}

// A fixed stamp passed into format_line keeps the expected lines deterministic.
constexpr std::string_view kTs = "2026-12-14T09:35:01.123456Z";

struct LineCase {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::string expected;
};

TEST(FormatLine, OneLinePerEvent) {
  // The line is the stamp, a space, the level name right-aligned to five characters (INFO and WARN
  // gain a leading space), the target, ": ", the message, then " name=value" per field, and a
  // newline. The message and display values are escaped without quotes: \n and \r become escapes,
  // an invalid byte becomes U+FFFD, and a tab and é are kept as they are.
  const std::vector<LineCase> cases = {
      {Level::Info, "velmor_lib::sidecar", "Spawning sidecar", {field("port", 3847)},
       "2026-12-14T09:35:01.123456Z  INFO velmor_lib::sidecar: Spawning sidecar port=3847\n"},
      {Level::Error, "velmor_lib", "boom", {}, "2026-12-14T09:35:01.123456Z ERROR velmor_lib: boom\n"},
      {Level::Warn, "velmor_lib", "careful", {}, "2026-12-14T09:35:01.123456Z  WARN velmor_lib: careful\n"},
      {Level::Debug, "sidecar::stderr", "line", {}, "2026-12-14T09:35:01.123456Z DEBUG sidecar::stderr: line\n"},
      {Level::Trace, "velmor_lib::ipc", "raw", {}, "2026-12-14T09:35:01.123456Z TRACE velmor_lib::ipc: raw\n"},
      {Level::Warn,
       "velmor_lib",
       "Failed to send SYSTEM_WAKE to sidecar: sidecar is not running",
       {},
       "2026-12-14T09:35:01.123456Z  WARN velmor_lib: Failed to send SYSTEM_WAKE to sidecar: sidecar is not running\n"},
      {Level::Info,
       "velmor_lib",
       "Opened",
       {field("path", std::filesystem::path("/a b")), field("pid", std::optional<int>{}), display("error", "no such")},
       "2026-12-14T09:35:01.123456Z  INFO velmor_lib: Opened path=\"/a b\" pid=None error=no such\n"},
      // Text from outside cannot forge a second line or send terminal escapes.
      {Level::Info, "velmor_lib", "a\nb\r", {display("error", "x\n2026 ERROR fake\x1b[2J")},
       "2026-12-14T09:35:01.123456Z  INFO velmor_lib: a\\nb\\r error=x\\n2026 ERROR fake\\u{1b}[2J\n"},
      {Level::Info, "velmor_lib", "bad \xff byte", {},
       "2026-12-14T09:35:01.123456Z  INFO velmor_lib: bad \xEF\xBF\xBD byte\n"},
      {Level::Info, "velmor_lib", "tab\tand \xC3\xA9", {},
       "2026-12-14T09:35:01.123456Z  INFO velmor_lib: tab\tand \xC3\xA9\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(kTs, c.level, c.target, c.message, c.fields), c.expected);
  }
}

// Outside text in a log line: 8 KiB at most, cut where a character starts,
// and the length left out said.
TEST(ClipForLog, CutsAtEightKibibytesOnACharacterBoundary) {
  // 8192 bytes is the clip bound; a string of exactly this length passes unchanged.
  const std::string fits(8192, 'a');
  const std::string euro = "\xE2\x82\xAC";    // three bytes
  const std::string grin = "\xF0\x9F\x98\x80";  // four bytes: three continuation bytes to back over
  // The cut backs up to the start of the character that crosses the bound, then appends a space,
  // an ellipsis, a space and the count of dropped bytes. For example, 8191 'a' + euro + "tail" is
  // 8198 bytes. The bound falls after the euro's first byte, so the cut lands at 8191, leaving 3 +
  // 4 = 7 bytes. A four-byte character ending exactly at byte 8192 stays, and only "tail" is
  // dropped.
  const struct {
    std::string name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"short text unchanged", "ok", "ok"},
      {"exactly the bound unchanged", fits, fits},
      {"one byte over", fits + "b", fits + " \xE2\x80\xA6 [1 more bytes]"},
      {"a character across the bound goes whole",
       std::string(8191, 'a') + euro + "tail", std::string(8191, 'a') + " \xE2\x80\xA6 [7 more bytes]"},
      {"a four-byte character cut after its first byte",
       std::string(8191, 'a') + grin + "tail", std::string(8191, 'a') + " \xE2\x80\xA6 [8 more bytes]"},
      {"a four-byte character cut after its second byte",
       std::string(8190, 'a') + grin + "tail", std::string(8190, 'a') + " \xE2\x80\xA6 [8 more bytes]"},
      {"a four-byte character cut after its third byte",
       std::string(8189, 'a') + grin + "tail", std::string(8189, 'a') + " \xE2\x80\xA6 [8 more bytes]"},
      {"a four-byte character ending on the bound stays", std::string(8188, 'a') + grin + "tail",
       std::string(8188, 'a') + grin + " \xE2\x80\xA6 [4 more bytes]"},
      {"megabytes", std::string(4 << 20, 'x'),
       std::string(8192, 'x') + " \xE2\x80\xA6 [" + std::to_string((4 << 20) - 8192) + " more bytes]"},
  };
  for (const auto& c : cases) {
    // Names the case in any failure reported inside this iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clip_for_log(c.input), c.expected);
  }
}

TEST(FormatLine, InitializerListMatchesVector) {
  // The initializer-list overload must render exactly like the vector overload. "e=x y" shows that
  // a display value containing a space is still written unquoted.
  const std::string a = format_line(kTs, Level::Info, "t", "m", {field("n", 1), display("e", "x y")});
  const std::string b = format_line(kTs, Level::Info, "t", "m", std::vector<Field>{field("n", 1), display("e", "x y")});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, "2026-12-14T09:35:01.123456Z  INFO t: m n=1 e=x y\n");
}

}  // namespace
}  // namespace velmor::log
