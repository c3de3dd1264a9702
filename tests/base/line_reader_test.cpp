#include "base/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace velmor {
namespace {

// Reads `input` (written from another thread, so it may exceed the pipe
// buffer) through a LineReader with the given buffer size and line limit;
// each line skipped for its length shows as "skipped N" where it happened.
std::vector<std::string> read_lines(const std::string& input, std::size_t buffer_size = 8192,
                                    std::size_t max_line = LineReader::kNoLimit) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd write_end(fds[1]);
  std::thread writer([&] {
    EXPECT_TRUE(write_all(write_end.get(), input));
    write_end.reset();
  });
  LineReader reader{UniqueFd{fds[0]}, buffer_size, max_line};
  std::vector<std::string> lines;
  reader.on_skipped([&](std::uint64_t length) { lines.push_back("skipped " + std::to_string(length)); });
  while (auto line = reader.next_line()) lines.push_back(*line);
  writer.join();
  EXPECT_FALSE(reader.error());
  EXPECT_FALSE(reader.next_line());  // stays ended
  return lines;
}

using Lines = std::vector<std::string>;

TEST(LineReader, SplitsAtLineFeedsAndDropsCarriageReturnBeforeThem) {
  EXPECT_EQ(read_lines("a\nb\r\n\nc"), (Lines{"a", "b", "", "c"}));
  EXPECT_EQ(read_lines("mid\rline\n"), (Lines{"mid\rline"}));
  EXPECT_EQ(read_lines(""), Lines{});
  EXPECT_EQ(read_lines("\n"), Lines{""});
}

TEST(LineReader, LinesLongerThanTheBufferArriveWhole) {
  const std::string long_line(10000, 'x');
  EXPECT_EQ(read_lines(long_line + "\nshort\n" + long_line, 7), (Lines{long_line, "short", long_line}));
}

TEST(LineReader, InvalidUtf8IsReplacedAndReadingGoesOn) {
  EXPECT_EQ(read_lines("ok\n\xFF\xFE bad\nstill \xC3\xA9 here\n\xE2\x82"),
            (Lines{"ok", "\xEF\xBF\xBD\xEF\xBF\xBD bad", "still \xC3\xA9 here", "\xEF\xBF\xBD"}));
}

TEST(LineReader, ManyLinesInOrder) {
  std::string input;
  Lines expected;
  for (int i = 0; i < 5000; ++i) {
    expected.push_back("line " + std::to_string(i));
    input += expected.back() + "\n";
  }
  EXPECT_EQ(read_lines(input, 64), expected);
}

TEST(LineReader, ReadErrorEndsWithTheError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  LineReader reader{UniqueFd{fds[1]}};  // reading a write end fails
  EXPECT_FALSE(reader.next_line());
  ASSERT_TRUE(reader.error());
  EXPECT_EQ(reader.error()->text(), "Bad file descriptor (os error 9)");
}

TEST(LineReader, LinesPastTheLimitAreSkippedAndReadingResumesAfterTheirLineFeed) {
  const std::string at_limit(10, 'a');
  const std::string over(11, 'b');
  const std::string huge(100000, 'c');
  struct Case {
    const char* name;
    std::string input;
    Lines expected;
  };
  const Case cases[] = {
      {"at the limit and one past it", at_limit + "\n" + over + "\nnext\n", {at_limit, "skipped 11", "next"}},
      {"a carriage return before the line feed is not counted", at_limit + "\r\n" + over + "\r\nx\n",
       {at_limit, "skipped 11", "x"}},
      {"a huge line with what follows in the same chunk", huge + "\nafter\n", {"skipped 100000", "after"}},
      {"an overlong last line without a line feed", "first\n" + huge, {"first", "skipped 100000"}},
      {"an unterminated last line one past the limit", over, {"skipped 11"}},
      {"two in a row", over + "\n" + huge + "\n\nend", {"skipped 11", "skipped 100000", "", "end"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_lines(c.input, 7, 10), c.expected) << c.name;
    EXPECT_EQ(read_lines(c.input, 65536, 10), c.expected) << c.name << " (large buffer)";
  }
}

}  // namespace
}  // namespace velmor
