#include "updater/settings.hpp"

#include <charconv>
#include <cstdlib>

namespace velmor::updater {

UpdaterSettings updater_settings(const EnvLookup& env, std::string_view compiled_endpoint,
                                 std::string_view compiled_public_key) {
  UpdaterSettings settings;
  settings.endpoint = std::string(compiled_endpoint);
  settings.public_key = std::string(compiled_public_key);
  auto value = [&env](std::string_view name) -> std::optional<std::string> {
    auto found = env(name);
    if (!found || found->empty()) return std::nullopt;
    return found;
  };
  if (auto endpoint = value("VELMOR_UPDATE_ENDPOINT")) {
    settings.endpoint = *endpoint;
    settings.allow_loopback_http = true;
  }
  if (auto key = value("VELMOR_UPDATE_PUBKEY")) settings.public_key = *key;
  settings.ca_file = value("VELMOR_UPDATE_CA_FILE");
  if (auto delay = value("VELMOR_UPDATE_FIRST_CHECK_DELAY")) {
    unsigned seconds = 0;
    auto [end, ec] = std::from_chars(delay->data(), delay->data() + delay->size(), seconds);
    if (ec == std::errc() && end == delay->data() + delay->size()) settings.first_check_delay = std::chrono::seconds(seconds);
  }
  return settings;
}

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace velmor::updater
