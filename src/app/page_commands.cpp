#include "app/page_commands.hpp"

#include <algorithm>
#include <array>

namespace velmor::commands {

bool is_app_command(std::string_view name) {
  // The same five names the permission manifest grants; matched exactly so
  // that a differently cased name is refused by the shell as unknown.
  static constexpr std::array<std::string_view, 5> kNames = {
      "get_app_version", "get_app_build", "pick_files", "pick_folder", "voice_hotkey_status"};
  return std::ranges::find(kNames, name) != kNames.end();
}

std::string get_app_version_reply(const context::SemanticVersion& version) { return version.text(); }

nlohmann::ordered_json voice_hotkey_status_reply() {
  nlohmann::ordered_json reply;
  reply["active"] = false;
  reply["supported"] = false;
  reply["keyLabel"] = "";
  return reply;
}

}  // namespace velmor::commands
