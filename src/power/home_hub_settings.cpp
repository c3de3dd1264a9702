#include "power/home_hub_settings.hpp"

#include <array>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/regular_file.hpp"
#include "base/os_error.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "power/log_target.hpp"
#include "sidecar/spawn_env.hpp"

namespace velmor::power {
namespace {

struct Key {
  std::string_view name;
  bool HomeHubSettings::* field;
};

constexpr std::array<Key, 3> kKeys{{
    {"launchAtLogin", &HomeHubSettings::launchAtLogin},
    {"preventSleep", &HomeHubSettings::preventSleep},
    {"homeHubEnabled", &HomeHubSettings::homeHubEnabled},
}};

// The file's bytes when it is a readable regular file of valid UTF-8. Anything
// else (missing, a directory, a FIFO that would block, no permission) reads
// as no file at all.
std::optional<std::string> read_settings_text(const std::filesystem::path& path) {
  auto text = read_regular_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::filesystem::path home_hub_settings_path(const std::filesystem::path& data_root) {
  return data_root / kHomeHubSettingsFileName;
}

Result<HomeHubSettings> parse_home_hub_settings(std::string_view text) {
  auto document = strict_json::read_document(text);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object) {
    return fail(fmt::format("invalid type: {}, expected struct HomeHubSettings",
                            strict_json::kind_name(document->value)));
  }
  HomeHubSettings settings;
  std::array<bool, kKeys.size()> seen{};
  for (const auto& member : document->members) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (member.key != kKeys[i].name) continue;
      if (seen[i]) return fail(fmt::format("duplicate field `{}`", kKeys[i].name));
      seen[i] = true;
      if (!member.value.is_boolean()) {
        return fail(fmt::format("invalid type: {} for `{}`, expected a boolean", strict_json::kind_name(member.value),
                                kKeys[i].name));
      }
      settings.*(kKeys[i].field) = member.value.get<bool>();
    }
  }
  return settings;
}

std::string serialize_home_hub_settings(const HomeHubSettings& settings) {
  std::string text = "{\n";
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    text += fmt::format("  \"{}\": {}{}\n", kKeys[i].name, settings.*(kKeys[i].field) ? "true" : "false",
                        i + 1 < kKeys.size() ? "," : "");
  }
  text += "}";
  return text;
}

HomeHubSettings HomeHubSettings::load() { return load(sidecar::velmor_data_root()); }

HomeHubSettings HomeHubSettings::load(const std::filesystem::path& data_root) {
  const auto text = read_settings_text(home_hub_settings_path(data_root));
  if (!text) return {};
  auto parsed = parse_home_hub_settings(*text);
  if (!parsed) {
    log::warn(kPowerTarget, fmt::format("Home Hub settings file corrupted, using defaults: {}", parsed.error().text()));
    return {};
  }
  return *parsed;
}

void HomeHubSettings::save(const HomeHubSettings& settings) { save(sidecar::velmor_data_root(), settings); }

void HomeHubSettings::save(const std::filesystem::path& data_root, const HomeHubSettings& settings) {
  std::error_code ec;
  std::filesystem::create_directories(data_root, ec);
  if (ec) {
    log::warn(kPowerTarget, fmt::format("Failed to create Home Hub settings dir: {}", os_error_text(ec.value())));
    return;
  }
  // Serialising three booleans cannot fail, so "Failed to serialize Home Hub
  // settings: {}" has no path here.
  if (auto written = write_file_atomic(home_hub_settings_path(data_root), serialize_home_hub_settings(settings));
      !written) {
    log::warn(kPowerTarget, fmt::format("Failed to save Home Hub settings: {}", written.error().text()));
  }
}

}  // namespace velmor::power
