// The voice-dictation hotkey: the source that reports when recording starts
// and stops, its handle, and what the page is told about it. Linux has no
// source; everything around one is in place so that a platform that has one
// only needs to start it here.
#pragma once

#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/bounded_channel.hpp"

namespace velmor::voice_hotkey {

struct RecordingStarted {
  bool ours_focused = false;  // a window of this program had the keyboard focus
};
struct RecordingStopped {};
using HotkeyEvent = std::variant<RecordingStarted, RecordingStopped>;

// The hotkey channel never refuses a report: its bound is never reached.
inline std::pair<Sender<HotkeyEvent>, Receiver<HotkeyEvent>> make_hotkey_channel() {
  return make_channel<HotkeyEvent>(std::numeric_limits<std::size_t>::max());
}

// A started hotkey source; releasing the handle stops it.
class VoiceHotkeyHandle {
 public:
  VoiceHotkeyHandle() = default;
  explicit VoiceHotkeyHandle(std::function<void()> stop) : stop_(std::move(stop)) {}
  ~VoiceHotkeyHandle() {
    if (stop_) stop_();
  }
  VoiceHotkeyHandle(VoiceHotkeyHandle&& other) noexcept : stop_(std::exchange(other.stop_, nullptr)) {}
  VoiceHotkeyHandle& operator=(VoiceHotkeyHandle&& other) noexcept {
    if (this != &other) {
      if (stop_) stop_();
      stop_ = std::exchange(other.stop_, nullptr);
    }
    return *this;
  }
  VoiceHotkeyHandle(const VoiceHotkeyHandle&) = delete;
  VoiceHotkeyHandle& operator=(const VoiceHotkeyHandle&) = delete;

  bool has_stop_action() const { return static_cast<bool>(stop_); }

 private:
  std::function<void()> stop_;
};

// Whether this program's window had the focus when the latest recording
// started; a transcription reaches the page only then.
inline std::atomic<bool> LAST_FOCUS_WAS_OURS{false};

// Starts this platform's hotkey source with the channel's sending side. There
// is none on Linux: the sender is released at once, which closes the channel,
// and the handle has nothing to stop.
VoiceHotkeyHandle start_hotkey_source(Sender<HotkeyEvent> events);

// Keeps the running source's handle for the life of the process (the
// VOICE_HOTKEY slot); a previous handle is released, stopping its source.
void keep_hotkey_handle(VoiceHotkeyHandle handle);

struct HotkeyStatus {
  bool active = false;
  bool supported = false;
  std::string key_label;
};

// The state of this platform's hotkey: on Linux never active nor supported,
// with no key.
HotkeyStatus hotkey_status();

// {"active", "supported", "keyLabel"}, in that order: the voice_hotkey_status reply.
nlohmann::ordered_json status_reply(const HotkeyStatus& status);

}  // namespace velmor::voice_hotkey
