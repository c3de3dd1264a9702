// Where the updater looks for updates and which key it trusts. Both come
// compiled in from config/app.json; a self-hosted deployment or a test points
// the updater elsewhere with these environment variables:
//   VELMOR_UPDATE_ENDPOINT     the manifest URL ({{target}} and {{arch}} filled)
//   VELMOR_UPDATE_PUBKEY       Base64 of a minisign public-key file's text
//   VELMOR_UPDATE_CA_FILE      PEM file of the certificate authorities trusted
//                              for update downloads, instead of the system's
//   VELMOR_UPDATE_FIRST_CHECK_DELAY  seconds before the first scheduled check
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::updater {

struct UpdaterSettings {
  std::string endpoint;
  std::string public_key;
  std::optional<std::string> ca_file;
  // A loopback http:// endpoint is accepted only when the endpoint came from
  // the setting, never from the compiled configuration.
  bool allow_loopback_http = false;
  std::chrono::seconds first_check_delay{60};
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The settings from the compiled values and, where set and not empty, the
// environment. An unreadable first-check delay keeps 60 seconds.
UpdaterSettings updater_settings(const EnvLookup& env, std::string_view compiled_endpoint,
                                 std::string_view compiled_public_key);

// The process environment.
std::optional<std::string> process_env(std::string_view name);

}  // namespace velmor::updater
