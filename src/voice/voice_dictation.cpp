/*
 * Carries voice-dictation events into the side panel's page as JavaScript calls.
 * start_voice_dictation starts the hotkey source and a detached thread running
 * forward_hotkey_events. That thread records focus in LAST_FOCUS_WAS_OURS and sends state scripts
 * through a ScriptEval. deliver_voice_transcription reads the same flag before it sends a
 * transcription.
 */
#include "voice/voice_dictation.hpp"

#include <charconv>
#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/js_literal.hpp"
#include "log/log.hpp"
#include "shell/application.hpp"
#include "shell/dispatch.hpp"
#include "shell/webview_window.hpp"

namespace velmor {
namespace {

// The app's own page lives in the side panel.
constexpr const char* kAppWebviewLabel = "sidepanel";

std::string plain_decimal(float value) {
  // to_chars would write inf or nan, and neither is a JavaScript number, so a non-finite
  // confidence becomes 0.
  if (!std::isfinite(value)) value = 0;
  char digits[64];
  // Fixed notation without a precision is the shortest that reads back exactly.
  const auto written = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  return std::string(digits, written.ptr);
}

}  // namespace

std::string build_voice_state_js(std::string_view state) {
  return "window.__voiceHotkeyStateChange?.(" + js_string_literal(state) + ");";
}

std::string build_voice_transcription_js(std::string_view text, float confidence) {
  return "window.__voiceHotkeyTranscription?.(" + js_string_literal(text) + ", " + plain_decimal(confidence) + ");";
}

void eval_in_app_webviews(shell::Application& app, const std::string& script) {
  // The script is copied because the posted work runs later, while app is held by reference and
  // must outlive it. The window is looked up on the main thread, and when the panel is absent the
  // script is dropped without a log line.
  shell::post([&app, script] {
    shell::WebviewWindow* window = app.webview_window(kAppWebviewLabel);
    if (window == nullptr) return;
    if (auto evaluated = window->eval(script); !evaluated) {
      log::warn(log::kApp,
                fmt::format("Voice dictation: eval failed on '{}': {}", window->label(), evaluated.error().text()));
    }
  });
}

void forward_hotkey_events(Receiver<voice_hotkey::HotkeyEvent> events, const ScriptEval& eval) {
  while (auto event = events.recv()) {
    if (const auto* started = std::get_if<voice_hotkey::RecordingStarted>(&*event)) {
      // Only a start changes the flag and a stop leaves it as it is. A transcription arriving
      // after the stop is therefore judged by the last start.
      voice_hotkey::LAST_FOCUS_WAS_OURS.exchange(started->ours_focused);
      log::info(log::kApp, fmt::format("Voice dictation: recording (ours_focused={})", started->ours_focused));
      eval(build_voice_state_js("recording"));
    } else {
      log::info(log::kApp, "Voice dictation: stopped");
      eval(build_voice_state_js("idle"));
    }
  }
}

Status start_voice_dictation(ScriptEval eval) {
  auto [sender, receiver] = voice_hotkey::make_hotkey_channel();
  // The handle is stored before the thread starts. Where the platform has no source the channel is
  // already closed, so the thread's first receive ends it.
  voice_hotkey::keep_hotkey_handle(voice_hotkey::start_hotkey_source(std::move(sender)));
  try {
    // std::thread throws std::system_error when it cannot start a thread. Exceptions from
    // forwarding are caught inside the thread, because an escaping one would terminate the
    // process.
    std::thread([receiver = std::move(receiver), eval = std::move(eval)]() mutable {
      try {
        forward_hotkey_events(std::move(receiver), eval);
      } catch (const std::exception& e) {
        log::error(log::kApp, fmt::format("Voice dictation stopped: {}", e.what()));
      }
    }).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return {};
}

Status start_voice_dictation(shell::Application& app) {
  return start_voice_dictation([&app](const std::string& script) { eval_in_app_webviews(app, script); });
}

bool deliver_voice_transcription(const ScriptEval& eval, std::string_view text, float confidence) {
  if (!voice_hotkey::LAST_FOCUS_WAS_OURS.load()) return false;
  eval(build_voice_transcription_js(text, confidence));
  return true;
}

}  // namespace velmor
