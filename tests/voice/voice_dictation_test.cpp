// The hotkey channel, the forwarding thread's work, the process-wide handle
// slot and flag, and what the page is told about the hotkey.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "voice/voice_dictation.hpp"

namespace velmor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using velmor::testing::LogCapture;
using namespace voice_hotkey;

// LAST_FOCUS_WAS_OURS is process-wide: every test leaves it false.
class VoiceDictationTest : public ::testing::Test {
 protected:
  // Reset after every test, so a test that sets the flag cannot change the outcome of the next.
  void TearDown() override { LAST_FOCUS_WAS_OURS.store(false); }
  LogCapture logs_;
};

TEST_F(VoiceDictationTest, LinuxHasNoHotkeySourceSoTheChannelClosesAtOnce) {
  // The Linux source keeps no stop action and drops the sender, so the receiver reports Closed
  // rather than merely empty.
  auto [sender, receiver] = make_hotkey_channel();
  VoiceHotkeyHandle handle = start_hotkey_source(std::move(sender));
  EXPECT_FALSE(handle.has_stop_action());
  auto received = receiver.try_recv();
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error(), RecvError::Closed);
}

TEST_F(VoiceDictationTest, ForwardsRecordingStateToThePageAndNotesTheFocus) {
  auto [sender, receiver] = make_hotkey_channel();
  ASSERT_TRUE(sender.send(RecordingStarted{true}).has_value());
  ASSERT_TRUE(sender.send(RecordingStopped{}).has_value());
  ASSERT_TRUE(sender.send(RecordingStarted{false}).has_value());
  // Dropping the sender closes the channel, so forward_hotkey_events returns after draining the
  // three events instead of waiting.
  sender.reset();

  std::vector<std::string> scripts;
  std::vector<bool> focus_seen;
  forward_hotkey_events(std::move(receiver), [&](const std::string& script) {
    scripts.push_back(script);
    // Reading the flag inside eval shows it is set before each start's script runs; a stop leaves
    // the value the last start gave it.
    focus_seen.push_back(LAST_FOCUS_WAS_OURS.load());
  });

  EXPECT_THAT(scripts, ElementsAre(R"(window.__voiceHotkeyStateChange?.("recording");)",
                                   R"(window.__voiceHotkeyStateChange?.("idle");)",
                                   R"(window.__voiceHotkeyStateChange?.("recording");)"));
  EXPECT_THAT(focus_seen, ElementsAre(true, true, false));
  EXPECT_THAT(logs_.lines(), ElementsAre(HasSubstr(" INFO velmor_lib: Voice dictation: recording (ours_focused=true)\n"),
                                         HasSubstr(" INFO velmor_lib: Voice dictation: stopped\n"),
                                         HasSubstr(" INFO velmor_lib: Voice dictation: recording (ours_focused=false)\n")));
}

TEST_F(VoiceDictationTest, TranscriptionReachesThePageOnlyWhenRecordingStartedInOurWindow) {
  std::vector<std::string> scripts;
  auto eval = [&](const std::string& script) { scripts.push_back(script); };

  // The flag starts false, so nothing reaches the page and the call reports false.
  EXPECT_FALSE(deliver_voice_transcription(eval, "hello", 0.9f));
  EXPECT_THAT(scripts, IsEmpty());

  LAST_FOCUS_WAS_OURS.store(true);
  // The text goes through untrimmed, and the call reports true.
  EXPECT_TRUE(deliver_voice_transcription(eval, " hello ", 0.9f));
  EXPECT_THAT(scripts, ElementsAre(R"(window.__voiceHotkeyTranscription?.(" hello ", 0.9);)"));
}

TEST_F(VoiceDictationTest, StartingOnLinuxEndsTheThreadWithoutAWordAndKeepsTheFlagFalse) {
  std::vector<std::string> scripts;
  EXPECT_TRUE(start_voice_dictation([&](const std::string& script) { scripts.push_back(script); }).has_value());
  EXPECT_FALSE(LAST_FOCUS_WAS_OURS.load());
  EXPECT_THAT(logs_.matching("Voice dictation"), IsEmpty());
}

TEST_F(VoiceDictationTest, StoringAHandleReleasesThePreviousOne) {
  int stopped_first = 0;
  int stopped_second = 0;
  // Each stored handle stops the one it replaces. Storing an empty handle still stops the previous
  // one, and it leaves the slot empty.
  keep_hotkey_handle(VoiceHotkeyHandle([&] { ++stopped_first; }));
  EXPECT_EQ(stopped_first, 0);
  keep_hotkey_handle(VoiceHotkeyHandle([&] { ++stopped_second; }));
  EXPECT_EQ(stopped_first, 1);
  keep_hotkey_handle(VoiceHotkeyHandle());
  EXPECT_EQ(stopped_second, 1);
  EXPECT_EQ(stopped_first, 1);
}

TEST_F(VoiceDictationTest, StatusSaysDictationByHotkeyIsNotSupported) {
  // Repeated queries give the same unsupported status each time.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(status_reply(hotkey_status()).dump(), R"({"active":false,"supported":false,"keyLabel":""})");
  }
  EXPECT_EQ(status_reply({true, true, "Ctrl+Alt+Space"}).dump(),
            R"({"active":true,"supported":true,"keyLabel":"Ctrl+Alt+Space"})");
}

}  // namespace
}  // namespace velmor
