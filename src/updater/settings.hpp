// Where the updater looks for updates and which key it trusts. Both come
// compiled in from config/app.json, and a release build takes them from
// there alone: whoever can set a user's environment once must not be able to
// point the updater elsewhere, let alone have the AppImage replaced by code
// signed with a key of their own. Only a build configured for tests
// (VELMOR_TEST_HOOKS) reads
//   VELMOR_UPDATE_ENDPOINT     the manifest URL ({{target}} and {{arch}}
//                              filled); a plain http:// one on the loopback
//                              is accepted too
//   VELMOR_UPDATE_FIRST_CHECK_DELAY  seconds before the first scheduled check
//   VELMOR_UPDATE_PUBKEY       Base64 of a minisign public-key file's text
//   VELMOR_UPDATE_CA_FILE      PEM file of the certificate authorities trusted
//                              for update downloads, instead of the system's
//   VELMOR_UPDATE_MIN_RATE_WINDOW  seconds over which a download must keep
//                              its minimum rate
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/user_environment.hpp"

namespace velmor::updater {

// A download slower than this over a whole window is abandoned.
inline constexpr std::uint64_t kMinDownloadBytesPerSecond = 1024;
inline constexpr std::chrono::seconds kMinRateWindow{30};

struct UpdaterSettings {
  std::string endpoint;
  std::string public_key;
  std::optional<std::string> ca_file;
  // A loopback http:// endpoint is accepted only from the setting of a test
  // build, never from the compiled configuration.
  bool allow_loopback_http = false;
  std::chrono::seconds first_check_delay{60};
  std::chrono::seconds min_rate_window = kMinRateWindow;
};

// The settings from the compiled values and, only when `test_hooks`, the
// environment where set and not empty. An unreadable number keeps its
// default.
UpdaterSettings updater_settings(const EnvLookup& env, std::string_view compiled_endpoint,
                                 std::string_view compiled_public_key, bool test_hooks);
// The same as this build honours them (built_with_test_hooks()): what the
// updater uses.
UpdaterSettings updater_settings(const EnvLookup& env, std::string_view compiled_endpoint,
                                 std::string_view compiled_public_key);

// Whether this build was configured for tests (VELMOR_TEST_HOOKS).
bool built_with_test_hooks();

}  // namespace velmor::updater
