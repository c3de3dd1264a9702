/*
 * Passes two page commands straight through: the version's semantic text and the hotkey's status
 * reply.
 */
#include "app/page_commands.hpp"

#include "voice/voice_hotkey.hpp"

namespace velmor::commands {

std::string get_app_version_reply(const context::SemanticVersion& version) { return version.text(); }

nlohmann::ordered_json voice_hotkey_status_reply() {
  return voice_hotkey::status_reply(voice_hotkey::hotkey_status());
}

}  // namespace velmor::commands
