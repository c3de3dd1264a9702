// Reading the last 200 lines of a log file backwards in chunks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log_tail.hpp"
#include "support/temp_dir.hpp"

namespace velmor::log_tail {
namespace {

using velmor::testing::TempDir;

Result<std::string> tail_of(const std::string& contents) {
  TempDir dir;
  const auto path = dir.write("desktop.log", contents);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto result = read_log_tail(fd);
  ::close(fd);
  return result;
}

std::string numbered_lines(int from, int to, bool final_line_feed = true) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    out += "line " + std::to_string(i);
    if (i < to || final_line_feed) out += '\n';
  }
  return out;
}

// The last 200 lines worked out front to back: an independent check of the
// backwards chunked scan.
std::string reference_tail(const std::string& text) {
  std::vector<std::size_t> starts = {0};
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  if (starts.size() <= kTailLines) return text;
  return text.substr(starts[starts.size() - kTailLines]);
}

TEST(LogTail, SmallAndBoundaryFiles) {
  struct Case {
    std::string name;
    std::string contents;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"10 lines", numbered_lines(1, 10), numbered_lines(1, 10)},
      {"300 lines", numbered_lines(1, 300), numbered_lines(101, 300)},
      {"300 lines, no final line feed", numbered_lines(1, 300, false), numbered_lines(101, 300, false)},
      {"exactly 200 lines", numbered_lines(1, 200), numbered_lines(1, 200)},
      {"201 lines", numbered_lines(1, 201), numbered_lines(2, 201)},
      {"only line feeds", std::string(300, '\n'), std::string(200, '\n')},
      {"one line without line feed", "solo", "solo"},
  };
  for (const auto& c : cases) {
    auto tail = tail_of(c.contents);
    ASSERT_TRUE(tail.has_value()) << c.name << ": " << tail.error().text();
    EXPECT_EQ(*tail, c.expected) << c.name;
  }
}

TEST(LogTail, TailsSpanningChunkBoundaries) {
  // Line lengths chosen so the 200th line feed from the end falls in the first,
  // a middle and the last chunk read, and on the edges of a chunk.
  std::vector<std::string> files;
  for (std::size_t length : {40u, 41u, 100u, 8191u, 8192u, 8193u}) {
    std::string text;
    for (int i = 0; i < 260; ++i) {
      std::string line = std::to_string(i) + ":";
      line.resize(length - 1, 'a' + static_cast<char>(i % 26));
      text += line + '\n';
    }
    files.push_back(text);
  }
  // Tails of T bytes: for T = 8192k - 1 the line feed before the tail is a
  // chunk's first byte, for T = 8192k it is a chunk's last byte.
  for (std::size_t size : {kChunkBytes - 1, kChunkBytes, 2 * kChunkBytes - 1, 2 * kChunkBytes, 3 * kChunkBytes - 1}) {
    const std::string rest = numbered_lines(2, 200);
    const std::string first = std::string(size - rest.size() - 1, 'q') + '\n';
    const std::string text = "early 1\nearly 2\n" + std::string(3000, 'p') + '\n' + first + rest;
    auto tail = tail_of(text);
    ASSERT_TRUE(tail.has_value()) << tail.error().text();
    EXPECT_EQ(*tail, first + rest) << "tail of " << size << " bytes";
  }
  for (const auto& text : files) {
    auto tail = tail_of(text);
    ASSERT_TRUE(tail.has_value()) << tail.error().text();
    EXPECT_EQ(*tail, reference_tail(text)) << "file of " << text.size() << " bytes";
  }
}

TEST(LogTail, MultiByteCharacterAcrossChunkBoundary) {
  // "é" split between two chunks must still decode once the chunks are joined.
  std::string text = numbered_lines(1, 50);
  const std::string tail_part = "\xC3\xA9" + std::string(kChunkBytes - 1, 'z') + "\n";
  auto tail = tail_of(text + tail_part);
  ASSERT_TRUE(tail.has_value()) << tail.error().text();
  EXPECT_EQ(*tail, text + tail_part);
}

TEST(LogTail, BrokenUtf8InTheTailIsAnError) {
  auto tail = tail_of(numbered_lines(1, 250) + "bad \xC3( byte\n" + numbered_lines(251, 260));
  ASSERT_FALSE(tail.has_value());
  EXPECT_THAT(tail.error().text(), ::testing::HasSubstr("valid UTF-8"));
  EXPECT_THAT(tail.error().text(), ::testing::HasSubstr("invalid utf-8 sequence of 1 bytes"));

  auto truncated = tail_of("ok\nends inside \xE2\x82");
  ASSERT_FALSE(truncated.has_value());
  EXPECT_THAT(truncated.error().text(), ::testing::HasSubstr("valid UTF-8"));
}

TEST(LogTail, BrokenUtf8BeforeTheTailIsNotRead) {
  const std::string lines = numbered_lines(1, 200);
  auto tail = tail_of("bad \xFF early line\n" + lines);
  ASSERT_TRUE(tail.has_value()) << tail.error().text();
  EXPECT_EQ(*tail, lines);
}

TEST(LogTail, UnseekableFileIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto tail = read_log_tail(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(tail.has_value());
  EXPECT_EQ(tail.error().text(), "Illegal seek (os error 29)");
}

}  // namespace
}  // namespace velmor::log_tail
