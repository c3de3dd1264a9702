/*
 * Tests the helpers that read and write sidecar-ota/state.json and other JSON data files.
 * read_state returns {"bad": []} for anything other than a readable JSON object, and
 * read_state_checked also gives the reason, but only when the file exists. read_data_json tells a
 * missing file (no value, no error) apart from an unusable one (an error with a reason).
 * rewrite_state rereads the file, applies a change and writes indented JSON; when the reread fails
 * it applies the change to the caller's copy, so no key is lost.
 */
#include "overlay/state_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "overlay_fixture.hpp"

namespace velmor::sidecar_overlay::test {
namespace {

TEST(StateFiles, BrokenStateReadsAsEmptyBadList) {
  // Non-object, unparsable, concatenated, BOM-prefixed, empty and null contents all read as the
  // default, just as a missing file does.
  const char* contents[] = {"[]", "\xff\xfe{}", "{", "", "{} {}", "\xEF\xBB\xBF{}", "null"};
  for (const char* text : contents) {
    velmor::testing::TempDir dir;
    dir.write("sidecar-ota/state.json", text);
    EXPECT_EQ(read_state(dir.path()), json::parse(R"({"bad": []})")) << text;
  }
  velmor::testing::TempDir empty;
  EXPECT_EQ(read_state(empty.path()), json::parse(R"({"bad": []})"));
}

TEST(StateFiles, ReadsAnObjectWithSurroundingWhitespace) {
  velmor::testing::TempDir dir;
  // Whitespace around the object is allowed, and non-ASCII text in strings is kept.
  dir.write("sidecar-ota/state.json", " \n{\"current\": {\"publishId\": \"p\u00e9\"}}\r\n ");
  EXPECT_EQ(read_state(dir.path()), json::parse(R"({"current": {"publishId": "p\u00e9"}})"));
  EXPECT_EQ(state_path(dir.path()), dir.path() / "sidecar-ota" / "state.json");
}

TEST(StateFiles, ReadJsonFailsOnDirectoriesAndMissingFiles) {
  velmor::testing::TempDir dir;
  // read_json fails on a directory and on a missing file, but accepts any JSON value, including a
  // bare number.
  EXPECT_FALSE(read_json(dir.path()));
  EXPECT_FALSE(read_json(dir / "missing.json"));
  dir.write("scalar.json", "42");
  EXPECT_EQ(read_json(dir / "scalar.json"), json(42));
}

TEST(StateFiles, AttemptsFieldIsCreatedWhenNotAnObject) {
  json state = json::parse(R"({"attempts": [1]})");
  // object_field gives the "attempts" object, replacing a value that is not an object and creating
  // the key when it is absent.
  object_field(state)["p1"] = 1;
  EXPECT_EQ(state, json::parse(R"({"attempts": {"p1": 1}})"));
  json without = json::object();
  object_field(without)["p1"] = 2;
  EXPECT_EQ(without, json::parse(R"({"attempts": {"p1": 2}})"));
}

TEST(StateFiles, UnsignedIntegers) {
  // Only non-negative integers up to the full uint64 range count; the float 3.0, negatives,
  // strings, null and booleans do not.
  EXPECT_EQ(unsigned_integer(json::parse("3")), 3u);
  EXPECT_EQ(unsigned_integer(json(std::int64_t{4})), 4u);
  EXPECT_EQ(unsigned_integer(json::parse("18446744073709551615")), 18'446'744'073'709'551'615u);
  for (const char* text : {"3.0", "-1", "\"3\"", "null", "true"})
    EXPECT_FALSE(unsigned_integer(json::parse(text))) << text;
}

TEST(StateFiles, WritingCreatesTheAreaAndKeepsUnknownKeys) {
  velmor::testing::TempDir dir;
  // relay-data/sidecar-ota does not exist yet and is created; the output is indented by two spaces
  // and includes the default empty "bad" list.
  const Status written =
      rewrite_state(dir / "relay-data", read_state(dir / "relay-data"),
                    [](json& state) { object_field(state)["p1"] = 1; });
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(dir.read("relay-data/sidecar-ota/state.json"),
            "{\n  \"attempts\": {\n    \"p1\": 1\n  },\n  \"bad\": []\n}");

  dir.write("relay-data/sidecar-ota/state.json", R"({"zRelay":{"x":[1,2]},"current":null})");
  // The caller passes an empty object, yet the keys on disk survive, because the change is applied
  // to a fresh reread of the file.
  ASSERT_TRUE(rewrite_state(dir / "relay-data", json::object(), [](json& state) { state["liveness"] = nullptr; }));
  EXPECT_EQ(json::parse(dir.read("relay-data/sidecar-ota/state.json")),
            json::parse(R"({"zRelay":{"x":[1,2]},"current":null,"liveness":null})"));
}

// Every way a data file can be broken reads as unusable with a reason, never
// as a crash: the nesting depth of a value copied and written later is bounded.
TEST(StateFiles, BrokenDataFilesAreUnreadableWithAReason) {
  velmor::testing::TempDir dir;
  // A million levels of nesting, far past the 256-level limit.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  dir.write("outside.json", R"({"current": {"publishId": "p1"}})");
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> put;
    const char* problem;
  };
  // Each case puts one kind of broken file at its path and names the phrase the error must
  // contain.
  const Case cases[] = {
      {"directory", [](const auto& path) { std::filesystem::create_directories(path); }, "is a directory"},
      {"deep nesting", [&](const auto& path) { dir.write(path.filename().string(), "{\"x\": " + deep + "}"); },
       "nesting deeper than 256 levels"},
      {"invalid UTF-8", [&](const auto& path) { dir.write(path.filename().string(), "{\"x\": \"\xff\"}"); },
       "is not UTF-8"},
      {"byte-order mark", [&](const auto& path) { dir.write(path.filename().string(), "\xEF\xBB\xBF{}"); },
       "starts with a byte-order mark"},
      {"symbolic link", [&](const auto& path) { std::filesystem::create_symlink(dir / "outside.json", path); },
       "is a symbolic link"},
      {"FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "is not a regular file"},
      {"too large",
       [&](const auto& path) { dir.write(path.filename().string(), std::string(kMaxJsonFileBytes + 1, ' ')); },
       "is larger than 16777216 bytes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh file name per case keeps the cases from colliding in the shared directory.
    const auto path = dir / ("case" + std::to_string(n++) + ".json");
    c.put(path);
    const auto read = read_data_json(path);
    ASSERT_FALSE(read) << c.name;
    EXPECT_THAT(read.error(), ::testing::HasSubstr(c.problem)) << c.name;
    // read_json must fail on each case too, except the symbolic link, for which nothing is
    // expected.
    EXPECT_FALSE(read_json(path) && c.problem != std::string_view("is a symbolic link")) << c.name;
  }
  // Truncation fails with the reader's position; a missing file is no error.
  dir.write("cut.json", R"({"current": {"publi)");
  EXPECT_FALSE(read_data_json(dir / "cut.json"));
  const auto missing = read_data_json(dir / "missing.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// A missing file gives no problem; an array or unparsable file gives one, while state still falls
// back to the default.
TEST(StateFiles, BrokenStateIsReportedOnlyWhenTheFileExists) {
  velmor::testing::TempDir dir;
  EXPECT_FALSE(read_state_checked(dir.path()).problem);
  dir.write("sidecar-ota/state.json", "[1]");
  EXPECT_EQ(read_state_checked(dir.path()).problem, "is not a JSON object");
  dir.write("sidecar-ota/state.json", "{");
  const StateRead read = read_state_checked(dir.path());
  EXPECT_TRUE(read.problem);
  EXPECT_EQ(read.state, json::parse(R"({"bad": []})"));
}

// The relay may leave the file broken between our read and our write: the
// change then goes to what we read before, and no key is lost.
TEST(StateFiles, RewriteWithAFailingRereadKeepsEveryKey) {
  const json known = json::parse(R"({"current": {"publishId": "p1", "channel": "stable"}, "highWater": {"stable": 7},
      "lastPollAttemptAt": "2026-01-01T00:00:00.000Z", "bad": ["p0"], "attempts": {"p1": 2}, "zRelay": [1]})");
  // Truncated, array and BOM-prefixed contents all fail the reread, so the written file must equal
  // the known state with only p1's count changed to 3.
  for (const char* broken : {"{\"current\": {\"publi", "[]", "\xEF\xBB\xBF{}"}) {
    velmor::testing::TempDir dir;
    dir.write("sidecar-ota/state.json", broken);
    ASSERT_TRUE(rewrite_state(dir.path(), known, [](json& state) { object_field(state)["p1"] = 3; }));
    json expected = known;
    expected["attempts"]["p1"] = 3;
    EXPECT_EQ(json::parse(dir.read("sidecar-ota/state.json")), expected) << broken;
  }
}

}  // namespace
}  // namespace velmor::sidecar_overlay::test
