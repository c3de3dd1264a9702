/*
 * Keeps the one kept hotkey handle in a mutex-guarded slot and builds the status reply.
 */
#include "voice/voice_hotkey.hpp"

#include <mutex>
#include <optional>

namespace velmor::voice_hotkey {
namespace {

struct HandleSlot {
  std::mutex mutex;
  std::optional<VoiceHotkeyHandle> handle;
};

// A function-local static, initialised once on first use even when threads race to it.
HandleSlot& VOICE_HOTKEY() {
  static HandleSlot slot;
  return slot;
}

}  // namespace

VoiceHotkeyHandle start_hotkey_source(Sender<HotkeyEvent> events) {
  events.reset();
  return VoiceHotkeyHandle();
}

void keep_hotkey_handle(VoiceHotkeyHandle handle) {
  std::optional<VoiceHotkeyHandle> previous;
  {
    std::lock_guard lock(VOICE_HOTKEY().mutex);
    // The old handle is moved out so that its stop action runs only after the lock is released. A
    // stop action that called keep_hotkey_handle again would otherwise block on this mutex.
    previous = std::exchange(VOICE_HOTKEY().handle, std::move(handle));
  }
  // `previous` stops its source here, outside the lock.
}

HotkeyStatus hotkey_status() { return HotkeyStatus{}; }

nlohmann::ordered_json status_reply(const HotkeyStatus& status) {
  nlohmann::ordered_json reply;
  reply["active"] = status.active;
  reply["supported"] = status.supported;
  reply["keyLabel"] = status.key_label;
  return reply;
}

}  // namespace velmor::voice_hotkey
