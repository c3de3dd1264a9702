/*
 * Checks that the admission parsers accept only exact forms. JSON values are read as 32-bit counts
 * only when integral and in range, dotted version strings are compared part by part as numbers,
 * and five text grammars are each run against tables of inputs to accept and refuse. Every case is
 * table-driven and tags a failure with its input text, so one run reports every failing case.
 */
#include "overlay/strict_values.hpp"

#include <gtest/gtest.h>

#include "overlay/grammars.hpp"

namespace velmor::admission {
namespace {

using nlohmann::json;

// The upper bound shown is 2147483647: 2147483648 still fits in uint32 but is refused. Acceptance
// goes by value rather than token form, so 3.0, 1e3 and -0.0 read as 0, 3 and 1000. Strings,
// booleans, null and arrays are refused even when they hold a number.
TEST(StrictInteger, ReadsOnlyIntegralNumbersInRange) {
  struct Case {
    const char* json_text;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"0", 0u},
      {"2147483647", 2'147'483'647u},
      {"2147483648", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"3.0", 3u},
      {"1e3", 1000u},
      {"-0.0", 0u},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"18446744073709551615", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_strict_integer(json::parse(c.json_text)), c.expected) << c.json_text;
}

// Parts compare as numbers, so "1.10" is after "1.9" and "01" equals "1". A nine-digit part is
// accepted and a ten-digit one is refused. Empty parts, prefixes, suffixes and trailing spaces
// give nullopt.
TEST(StrictVersion, ComparesPartByPartWithMissingPartsAsZero) {
  using std::strong_ordering;
  struct Case {
    const char* a;
    const char* b;
    std::optional<strong_ordering> expected;
  };
  const Case cases[] = {
      {"1.2", "1.2.0", strong_ordering::equal},
      {"01.2", "1.2", strong_ordering::equal},
      {"1.10", "1.9", strong_ordering::greater},
      {"2", "10", strong_ordering::less},
      {"1.2.3", "1.2.3.1", strong_ordering::less},
      {"123456789", "123456788", strong_ordering::greater},
      {"20", "20.0.0", strong_ordering::equal},
      {"1..2", "1", std::nullopt},
      {"1", ".1", std::nullopt},
      {"1.", "1", std::nullopt},
      {"", "1", std::nullopt},
      {"1", "v1", std::nullopt},
      {"1.2-beta", "1.2", std::nullopt},
      {"1234567890", "1", std::nullopt},
      {"1", "1 ", std::nullopt},
      {"\xd9\xa1", "1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_strict_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // A comparison yields a value exactly when both inputs pass is_strict_version, so the
    // validator and the comparator must keep the same grammar.
    EXPECT_EQ(is_strict_version(c.a) && is_strict_version(c.b), c.expected.has_value()) << c.a << " vs " << c.b;
  }
}

// Pairs a predicate with inputs it must accept and inputs it must refuse. The name appears only in
// failure messages.
struct GrammarCase {
  const char* name;
  bool (*accepts)(std::string_view);
  std::vector<const char*> valid;
  std::vector<const char*> invalid;
};

// Spawn entry paths must be relative and slash-separated, with no empty segment and no segment
// that starts with a dot, yet "a..b" inside a segment passes. Spawn arguments need exactly two
// dashes followed by a lowercase letter or a digit, and any "=" value may be empty but holds no
// space.
TEST(Grammars, AcceptAndRefuse) {
  const GrammarCase grammars[] = {
      {"set name",
       is_set_name,
       {"native", "a", "ext-tools", "a1-"},
       {"", "Native", "1set", "-a", "a_b", "a b", "caf\xc3\xa9"}},
      {"native member",
       is_native_member,
       {"linux:command.SYSTEM_WAKE", "macos:x", "win32:a:b", "linux:!~"},
       {"linux:", "Linux:x", "li-nux:x", ":x", "linux", "linux:a b", "1linux:x", "linux:\xc3\xa9"}},
      {"minimum key",
       is_minimum_key,
       {"linux:node", "os2:web-view", "a:b1"},
       {"linux:", ":node", "linux:node:x", "Linux:node", "linux:Node", "linux:1node", "linux"}},
      {"spawn entry path",
       is_spawn_entry_path,
       {"server-bundle.cjs", "dist/main.cjs", "_a/B-1.x", "a..b"},
       {"", "/a", "a/", "a//b", ".", "..", "a/../b", "./a", ".hidden", "a/.b", "a b", "a:b", "a\\b"}},
      {"spawn argument",
       is_spawn_arg,
       {"--inspect", "--max-old-space-size=4096", "--a=", "--4gb", "--a=b=c", "--x-y"},
       {"-x", "--", "--X", "--=1", "--a=b c", "---a", "--a_b", "inspect", "--a=\xc3\xa9"}},
  };
  for (const GrammarCase& g : grammars) {
    for (const char* text : g.valid) EXPECT_TRUE(g.accepts(text)) << g.name << ": " << text;
    for (const char* text : g.invalid) EXPECT_FALSE(g.accepts(text)) << g.name << ": " << text;
  }
}

}  // namespace
}  // namespace velmor::admission
