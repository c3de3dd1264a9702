/*
 * Checks that compare_versions follows semantic-version precedence, returning -1, 0 or 1, and that
 * swapping its arguments negates the result. Malformed input must fail with "invalid version "
 * followed by the input exactly.
 */
#include "updater/version.hpp"

#include <gtest/gtest.h>

namespace velmor::updater {
namespace {

TEST(CompareVersions, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"0.9.825", "0.9.825", 0},
      {"0.9.826", "0.9.825", 1},
      {"0.10.0", "0.9.825", 1},   // numbers, not text
      {"0.9.1000", "0.9.825", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.9.824", "0.9.825", -1},
      {"1.0.0-alpha", "1.0.0", -1},  // a pre-release is older than its release
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric identifiers rank lower
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.5", "1.0.0+build.6", 0},  // build metadata does not count
      {"1.0.0-rc.1+x", "1.0.0", -1},
  };
  for (const auto& c : cases) {
    auto result = compare_versions(c.a, c.b);
    ASSERT_TRUE(result) << c.a << " vs " << c.b << ": " << result.error().text();
    EXPECT_EQ(*result, c.expected) << c.a << " vs " << c.b;
    // Each case also runs reversed, so any asymmetry in the comparison shows.
    EXPECT_EQ(*compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(CompareVersions, RefusesWhatIsNoSemanticVersion) {
  // Missing or extra parts, a v prefix, leading zeros, empty or leading-zero pre-release
  // identifiers, an empty build part, non-ASCII characters and surrounding space are all refused.
  for (const char* bad : {"", "1", "1.2", "v1.2.3", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-a..b", "1.2.3-01",
                          "1.2.3+", "1.2.3-ä", " 1.2.3", "1.2.-3"}) {
    auto result = compare_versions(bad, "0.9.825");
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().text(), std::string("invalid version ") + bad);
  }
}

}  // namespace
}  // namespace velmor::updater
