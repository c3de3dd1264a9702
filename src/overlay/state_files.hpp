// The over-the-air state files under the relay data directory, which the
// relay and the host both write: tolerant reading (a broken file reads as "no
// state") and atomic replacement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/atomic_file.hpp"
#include "base/result.hpp"
#include "base/timestamp.hpp"

namespace velmor::sidecar_overlay {

using velmor::civil_from_days;
using velmor::days_from_civil;
using velmor::iso_from_ms;
using velmor::ms_from_iso;
using velmor::ms_since_epoch;
using velmor::write_json_atomic;

// <relay data dir>/sidecar-ota/state.json
std::filesystem::path state_path(const std::filesystem::path& relay_data_dir);
// <relay data dir>/sidecar-ota
std::filesystem::path sidecar_ota_dir(const std::filesystem::path& relay_data_dir);

// The file's bytes; nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The whole file as one JSON value; nothing when it is missing, unreadable,
// not UTF-8 or not exactly one JSON value.
std::optional<nlohmann::json> read_json(const std::filesystem::path& path);

// sidecar-ota/state.json when it holds an object, else {"bad": []}.
nlohmann::json read_state(const std::filesystem::path& relay_data_dir);

// The state's `attempts` object, created (replacing any other value) when it
// is not one. `state` must be an object.
nlohmann::json& object_field(nlohmann::json& state);

// A non-negative JSON integer; nothing for fractions (3.0), negatives and
// anything else.
std::optional<std::uint64_t> unsigned_integer(const nlohmann::json& value);

// Member `key` of `object`, or null when `object` is no object or lacks it.
const nlohmann::json& member_or_null(const nlohmann::json& object, std::string_view key);

// Applies `change` to a fresh read of state.json and writes it back
// atomically. Reading just before writing keeps what the relay wrote since
// the caller last looked, unknown keys included.
Status rewrite_state(const std::filesystem::path& relay_data_dir, const std::function<void(nlohmann::json&)>& change);

}  // namespace velmor::sidecar_overlay
