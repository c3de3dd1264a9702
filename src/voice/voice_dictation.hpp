// Voice dictation's hooks into the app's own page: the recording state from
// the hotkey source and the relay's transcriptions reach the side panel's page
// through the page globals __voiceHotkeyStateChange and
// __voiceHotkeyTranscription, each called only when the page defines it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "voice/voice_hotkey.hpp"

namespace velmor::shell {
class Application;
}

namespace velmor {

// Hands a script to the app's pages without waiting for its result.
using ScriptEval = std::function<void(const std::string& script)>;

// window.__voiceHotkeyStateChange?.("<state>"); with the state as a string literal.
std::string build_voice_state_js(std::string_view state);

// window.__voiceHotkeyTranscription?.("<text>", <confidence>); with the text
// exactly as given and the confidence in plain decimal notation (the shortest
// that reads back as the same float; 0 when it is not finite).
std::string build_voice_transcription_js(std::string_view text, float confidence);

// Evaluates the script in the side panel's webview, when that window exists,
// on the main thread; a refused evaluation is logged at WARN.
void eval_in_app_webviews(shell::Application& app, const std::string& script);

// The forwarding thread's work: until the channel closes, notes whether our
// window had the focus when recording started and tells the page "recording"
// or "idle".
void forward_hotkey_events(Receiver<voice_hotkey::HotkeyEvent> events, const ScriptEval& eval);

// Starts the hotkey source, keeps its handle and starts the forwarding thread
// (not joined). On Linux the thread ends at once. Fails with "failed to spawn
// thread" when no thread can be started.
Status start_voice_dictation(ScriptEval eval);
Status start_voice_dictation(shell::Application& app);

// A transcription that is not blank: handed to the page when our window had
// the focus as recording started; false when it cannot be delivered (always
// on Linux, where no hotkey source reports a recording).
bool deliver_voice_transcription(const ScriptEval& eval, std::string_view text, float confidence);

}  // namespace velmor
