// Checking and trimming a relay's notification request, and the plain-text
// form of its body for servers that read markup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "notifications/payload.hpp"

namespace velmor::notifications {
namespace {

constexpr const char* kTitleRefusal = "NOTIFY_USER event had an empty title — refusing to post a blank notification";
constexpr const char* kBodyRefusal = "NOTIFY_USER event had an empty body — refusing to post a blank notification";

TEST(NotificationPayloadTest, TrimsOuterWhiteSpaceOnlyAndKeepsInnerLineBreaks) {
  struct Case {
    const char* name;
    std::string title, body;
    std::optional<std::string> thread;
    NotificationPayload expected;
  };
  const Case cases[] = {
      {"plain", "Done", "Sync finished", "t-1", {"Done", "Sync finished", "t-1"}},
      {"outer blanks and a final line feed", "  Build ready  ", "line one\nline two\n", std::nullopt,
       {"Build ready", "line one\nline two", std::nullopt}},
      // U+3000 ideographic space, U+00A0 no-break space and U+2029 are white
      // space too; U+200B zero-width space is not.
      {"unicode white space", "\u3000Title\u00a0", "\u2029Body\t", " \u2003thread-7\r\n",
       {"Title", "Body", "thread-7"}},
      {"zero-width space stays", "\u200bT", "B", std::nullopt, {"\u200bT", "B", std::nullopt}},
      {"blank thread id is no thread id", "T", "B", " \t ", {"T", "B", std::nullopt}},
      {"empty thread id is no thread id", "T", "B", "", {"T", "B", std::nullopt}},
  };
  for (const auto& c : cases) {
    auto payload = build_notification_payload(c.title, c.body, c.thread);
    ASSERT_TRUE(payload.has_value()) << c.name;
    EXPECT_EQ(*payload, c.expected) << c.name;
  }
}

TEST(NotificationPayloadTest, RefusesABlankTitleBeforeABlankBody) {
  struct Case {
    std::string title, body;
    const char* refusal;
  };
  const Case cases[] = {
      {"", "body", kTitleRefusal},
      {"   ", "", kTitleRefusal},  // both blank: the title is named
      {"\u3000\n", "body", kTitleRefusal},
      {"title", "", kBodyRefusal},
      {"title", " \r\n\u2028", kBodyRefusal},
  };
  for (const auto& c : cases) {
    auto payload = build_notification_payload(c.title, c.body, std::string("thread"));
    ASSERT_FALSE(payload.has_value()) << c.title << "|" << c.body;
    EXPECT_EQ(payload.error().text(), c.refusal);
  }
}

TEST(NotificationPayloadTest, BodyMarkupBecomesText) {
  EXPECT_EQ(escape_body_markup(R"(<a href="https://evil.example/">click</a> & <img src="x"/>)"),
            R"(&lt;a href="https://evil.example/"&gt;click&lt;/a&gt; &amp; &lt;img src="x"/&gt;)");
  // An entity the relay wrote stays text as well, and text without markup is unchanged.
  EXPECT_EQ(escape_body_markup("&lt;b&gt;"), "&amp;lt;b&amp;gt;");
  EXPECT_EQ(escape_body_markup("plain \"quoted\" 'text'\nnext line"), "plain \"quoted\" 'text'\nnext line");
}

}  // namespace
}  // namespace velmor::notifications
