// The user's Home Hub choices, kept in home-hub-settings.json in the data
// root. Every user loads the record, changes one key and saves all three back
// (the last writer wins). Nothing keeps the record: each load reads the file
// (the tray on every menu rebuild), so an edit made outside the program is
// seen at the next use.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmor::power {

inline constexpr std::string_view kHomeHubSettingsFileName = "home-hub-settings.json";

struct HomeHubSettings {
  // The last successful Launch at Login change turned login start on.
  bool launchAtLogin = false;
  // The user confirmed Prevent System Sleep: the inhibitor is wanted whenever
  // Home Hub is on.
  bool preventSleep = false;
  // Home Hub mode is on.
  bool homeHubEnabled = false;

  bool operator==(const HomeHubSettings&) const = default;

  // Reads <data root>/home-hub-settings.json. Never fails: a file that cannot
  // be read (missing, a directory, no permission, not UTF-8) gives the
  // defaults silently; one that does not parse, or is larger than 64 KiB
  // (not read), gives them with the WARN "Home Hub settings file corrupted,
  // using defaults: {}" and is left as it is. Without an argument: the
  // process's data root, whose warning is said once per process.
  static HomeHubSettings load();
  static HomeHubSettings load(const std::filesystem::path& data_root);

  // Replaces the file atomically, creating the data root when missing.
  // Failures are logged and otherwise ignored.
  static void save(const HomeHubSettings& settings);
  static void save(const std::filesystem::path& data_root, const HomeHubSettings& settings);
};

std::filesystem::path home_hub_settings_path(const std::filesystem::path& data_root);

// The read form: one JSON object; the three keys are optional (false when
// missing), must be booleans and may appear once each; other members are
// ignored; nothing but white space may follow.
Result<HomeHubSettings> parse_home_hub_settings(std::string_view text);

// Two-space pretty JSON with all three keys in field order and no line feed
// after the closing brace.
std::string serialize_home_hub_settings(const HomeHubSettings& settings);

}  // namespace velmor::power
