// The scripts that hand the recording state and a transcription to the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "voice/voice_dictation.hpp"

namespace velmor {
namespace {

constexpr std::string_view kPrefix = "window.__voiceHotkeyTranscription?.(";

// The text argument of a transcription script, read back as JSON.
std::string text_argument(const std::string& script) {
  const std::size_t end = script.rfind(", ");
  return nlohmann::json::parse(script.substr(kPrefix.size(), end - kPrefix.size())).get<std::string>();
}

TEST(VoiceScriptsTest, StateCallsThePageHookWithTheStateAsAString) {
  EXPECT_EQ(build_voice_state_js("recording"), R"(window.__voiceHotkeyStateChange?.("recording");)");
  EXPECT_EQ(build_voice_state_js("idle"), R"(window.__voiceHotkeyStateChange?.("idle");)");
}

TEST(VoiceScriptsTest, TranscriptionTextReachesThePageExactlyAsSent) {
  struct Case {
    std::string text;
    std::string literal;
  };
  const Case cases[] = {
      {"say \"hi\" \\ now\nnext", R"("say \"hi\" \\ now\nnext")"},
      {"  padded  ", R"("  padded  ")"},  // untrimmed
      {"tab\there\u0001", R"("tab\there\u0001")"},
      {"Grüße – 日本語", "\"Grüße – 日本語\""},
      // Line and paragraph separators would end a line inside the script.
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"</script><script>alert(1)</script>", R"("</script><script>alert(1)</script>")"},
  };
  for (const auto& c : cases) {
    const std::string script = build_voice_transcription_js(c.text, 0.5f);
    EXPECT_EQ(script, std::string(kPrefix) + c.literal + ", 0.5);") << c.text;
    EXPECT_EQ(text_argument(script), c.text);
  }
}

TEST(VoiceScriptsTest, ConfidenceIsPlainDecimalAndZeroWhenNotFinite) {
  struct Case {
    float confidence;
    const char* written;
  };
  const Case cases[] = {
      {0.87f, "0.87"},
      {1.0f, "1"},
      {0.0f, "0"},
      {0.5f, "0.5"},
      {0.1f, "0.1"},
      {1e-7f, "0.0000001"},  // never an exponent
      {123456.75f, "123456.75"},
      {std::numeric_limits<float>::quiet_NaN(), "0"},
      {std::numeric_limits<float>::infinity(), "0"},
      {-std::numeric_limits<float>::infinity(), "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_voice_transcription_js("t", c.confidence), std::string(kPrefix) + "\"t\", " + c.written + ");")
        << c.written;
  }
  // Short as it is, the text reads back as the same float.
  for (float value : {0.87f, 0.1f, 1.0f / 3.0f, 0.999999f, 3.4e-5f}) {
    const std::string script = build_voice_transcription_js("t", value);
    const std::string written = script.substr(kPrefix.size() + 5, script.size() - kPrefix.size() - 5 - 2);
    EXPECT_EQ(written.find('e'), std::string::npos) << written;
    EXPECT_EQ(std::stof(written), value) << written;
  }
}

}  // namespace
}  // namespace velmor
