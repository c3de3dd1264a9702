#include "power/home_hub_settings.hpp"

#include <array>
#include <cstdint>
#include <atomic>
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

// The record is some eighty bytes; anything far larger is not ours, and
// reading it whole would hold start-up and the memory for its size.
constexpr std::uint64_t kMaxSettingsFileBytes = 64 * 1024;

// The settings and the warning to log about the file, if any. A file that
// cannot be read (missing, a directory, a FIFO that would block, no
// permission, not UTF-8) reads as no file at all, without a warning; one too
// large to be ours is a corrupted one.
struct ReadOutcome {
  HomeHubSettings settings;
  std::optional<std::string> warning;
};

ReadOutcome read_settings(const std::filesystem::path& data_root) {
  auto text = read_small_file(home_hub_settings_path(data_root), kMaxSettingsFileBytes, "it");
  if (!text) {
    if (text.error().file.kind != RegularFileError::Kind::too_large) return {};
    return {{}, fmt::format("Home Hub settings file corrupted, using defaults: {}", text.error().too_large)};
  }
  if (!is_valid_utf8(*text)) return {};
  auto parsed = parse_home_hub_settings(*text);
  if (!parsed) return {{}, fmt::format("Home Hub settings file corrupted, using defaults: {}", parsed.error().text())};
  return {*parsed, std::nullopt};
}

// The process's load warns about a broken file once: the tray loads the
// record on every menu rebuild.
std::atomic<bool> process_load_warned{false};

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

HomeHubSettings HomeHubSettings::load() {
  // Read on every use, never kept: with the size bound a read costs next to
  // nothing, and a kept record would hide an edit made outside the program
  // until the next start.
  auto read = read_settings(sidecar::velmor_data_root());
  if (read.warning && !process_load_warned.exchange(true)) log::warn(kPowerTarget, *read.warning);
  return read.settings;
}

HomeHubSettings HomeHubSettings::load(const std::filesystem::path& data_root) {
  auto read = read_settings(data_root);
  if (read.warning) log::warn(kPowerTarget, *read.warning);
  return read.settings;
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
