#include "overlay/state_files.hpp"

#include <gtest/gtest.h>

#include "overlay_fixture.hpp"

namespace velmor::sidecar_overlay::test {
namespace {

TEST(StateFiles, BrokenStateReadsAsEmptyBadList) {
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
  dir.write("sidecar-ota/state.json", " \n{\"current\": {\"publishId\": \"p\u00e9\"}}\r\n ");
  EXPECT_EQ(read_state(dir.path()), json::parse(R"({"current": {"publishId": "p\u00e9"}})"));
  EXPECT_EQ(state_path(dir.path()), dir.path() / "sidecar-ota" / "state.json");
}

TEST(StateFiles, ReadJsonFailsOnDirectoriesAndMissingFiles) {
  velmor::testing::TempDir dir;
  EXPECT_FALSE(read_json(dir.path()));
  EXPECT_FALSE(read_json(dir / "missing.json"));
  dir.write("scalar.json", "42");
  EXPECT_EQ(read_json(dir / "scalar.json"), json(42));
}

TEST(StateFiles, AttemptsFieldIsCreatedWhenNotAnObject) {
  json state = json::parse(R"({"attempts": [1]})");
  object_field(state)["p1"] = 1;
  EXPECT_EQ(state, json::parse(R"({"attempts": {"p1": 1}})"));
  json without = json::object();
  object_field(without)["p1"] = 2;
  EXPECT_EQ(without, json::parse(R"({"attempts": {"p1": 2}})"));
}

TEST(StateFiles, UnsignedIntegers) {
  EXPECT_EQ(unsigned_integer(json::parse("3")), 3u);
  EXPECT_EQ(unsigned_integer(json(std::int64_t{4})), 4u);
  EXPECT_EQ(unsigned_integer(json::parse("18446744073709551615")), 18'446'744'073'709'551'615u);
  for (const char* text : {"3.0", "-1", "\"3\"", "null", "true"})
    EXPECT_FALSE(unsigned_integer(json::parse(text))) << text;
}

TEST(StateFiles, WritingCreatesTheAreaAndKeepsUnknownKeys) {
  velmor::testing::TempDir dir;
  const Status written = rewrite_state(dir / "relay-data", [](json& state) { object_field(state)["p1"] = 1; });
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(dir.read("relay-data/sidecar-ota/state.json"),
            "{\n  \"attempts\": {\n    \"p1\": 1\n  },\n  \"bad\": []\n}");

  dir.write("relay-data/sidecar-ota/state.json", R"({"zRelay":{"x":[1,2]},"current":null})");
  ASSERT_TRUE(rewrite_state(dir / "relay-data", [](json& state) { state["liveness"] = nullptr; }));
  EXPECT_EQ(json::parse(dir.read("relay-data/sidecar-ota/state.json")),
            json::parse(R"({"zRelay":{"x":[1,2]},"current":null,"liveness":null})"));
}

}  // namespace
}  // namespace velmor::sidecar_overlay::test
