#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace velmor {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};
// Test names and failure messages show the case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Utf8Lossy : public ::testing::TestWithParam<Case> {};

TEST_P(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const Case& c = GetParam();
  EXPECT_EQ(utf8_lossy(c.input), c.expected);
  EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
  EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.input)));
}

// ASCII is skipped eight bytes at a time: the same verdict wherever the case
// falls in those words, inside a long text.
TEST_P(Utf8Lossy, SameVerdictAtEveryOffsetInLongAsciiText) {
  const Case& c = GetParam();
  for (std::size_t pad = 0; pad <= 9; ++pad) {
    const std::string before(pad, 'p');
    const std::string after(17 - pad, 's');
    const std::string input = before + c.input + after;
    EXPECT_EQ(is_valid_utf8(input), c.input == c.expected) << pad;
    EXPECT_EQ(utf8_lossy(input), before + c.expected + after) << pad;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Lossy,
                         ::testing::Values(Case{"empty", "", ""}, Case{"ascii", "plain text", "plain text"},
                                           Case{"multibyte", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
                                                "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
                                           Case{"lone_continuation", "a\x80z", "a" + R + "z"},
                                           Case{"invalid_lead", "\xFF\xFE", R + R},
                                           Case{"truncated_at_end", "ok\xE2\x82", "ok" + R},
                                           Case{"truncated_then_ascii", std::string("\xE2\x82") + "A", R + "A"},
                                           Case{"overlong_two_byte", "\xC0\xAF", R + R},
                                           Case{"overlong_three_byte", "\xE0\x80\xAF", R + R + R},
                                           Case{"surrogate", "\xED\xA0\x80", R + R + R},
                                           Case{"above_max", "\xF4\x90\x80\x80", R + R + R + R},
                                           Case{"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor
