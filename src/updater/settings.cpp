/*
 * Builds the updater's settings from compiled-in values. A build with test hooks may then override
 * them from non-empty environment variables. Numbers must be plain unsigned decimals, or the
 * default stays.
 */
#include "updater/settings.hpp"

#include <charconv>

namespace velmor::updater {
namespace {

// from_chars for unsigned accepts no sign, no spaces and no trailing text, so "-5", "30s" and
// values above unsigned's range all give nothing.
std::optional<unsigned> whole_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

UpdaterSettings updater_settings(const EnvLookup& env, std::string_view compiled_endpoint,
                                 std::string_view compiled_public_key, bool test_hooks) {
  UpdaterSettings settings;
  settings.endpoint = std::string(compiled_endpoint);
  settings.public_key = std::string(compiled_public_key);
  // Treats an empty variable like an unset one, so setting a variable to "" never clears a
  // compiled value.
  auto value = [&env](std::string_view name) -> std::optional<std::string> {
    auto found = env(name);
    if (!found || found->empty()) return std::nullopt;
    return found;
  };
  // A release build is configured from the compiled context alone: nothing
  // in the environment reaches the updater.
  if (!test_hooks) return settings;
  if (auto endpoint = value("VELMOR_UPDATE_ENDPOINT")) {
    settings.endpoint = *endpoint;
    // Only an endpoint taken from the environment unlocks loopback http; the compiled endpoint
    // never does.
    settings.allow_loopback_http = true;
  }
  if (auto delay = whole_number(value("VELMOR_UPDATE_FIRST_CHECK_DELAY"))) {
    // Zero is accepted here and makes the first scheduled check run without waiting.
    settings.first_check_delay = std::chrono::seconds(*delay);
  }
  if (auto key = value("VELMOR_UPDATE_PUBKEY")) settings.public_key = *key;
  // Assigned outright: unset or empty leaves no CA file, and the system's authorities are used.
  settings.ca_file = value("VELMOR_UPDATE_CA_FILE");
  // Zero is refused as well as unreadable text, so the rate window stays at least one second.
  if (auto window = whole_number(value("VELMOR_UPDATE_MIN_RATE_WINDOW")); window && *window > 0) {
    settings.min_rate_window = std::chrono::seconds(*window);
  }
  return settings;
}

UpdaterSettings updater_settings(const EnvLookup& env, std::string_view compiled_endpoint,
                                 std::string_view compiled_public_key) {
  return updater_settings(env, compiled_endpoint, compiled_public_key, built_with_test_hooks());
}

bool built_with_test_hooks() {
#ifdef VELMOR_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

}  // namespace velmor::updater
