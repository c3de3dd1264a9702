// The over-the-air state files under the relay data directory, which the
// relay and the host both write: tolerant reading (a broken file reads as "no
// state") and atomic replacement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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

// The largest JSON file read. Past it (or past the JSON reader's nesting
// limit) a file is unreadable: a hostile or broken file must not exhaust
// memory or the stack of every start.
inline constexpr std::size_t kMaxJsonFileBytes = 16u << 20;

// The bytes of a regular file of at most kMaxJsonFileBytes; nothing when it
// cannot be read, is no regular file or is larger.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The whole file as one JSON value; nothing when it is missing, unreadable,
// too large, not UTF-8 or not exactly one JSON value within the nesting limit.
std::optional<nlohmann::json> read_json(const std::filesystem::path& path);

// A JSON file under the relay data directory: its value; nothing when it
// does not exist; or, as the error, why it cannot be used ("nesting deeper
// than 256 levels", "is a symbolic link", ...). A symbolic link is never
// followed: the relay writes these files itself and never as links.
std::expected<std::optional<nlohmann::json>, std::string> read_data_json(const std::filesystem::path& path);

// sidecar-ota/state.json when it holds an object, else {"bad": []}.
nlohmann::json read_state(const std::filesystem::path& relay_data_dir);

// read_state, and when state.json exists but cannot be used, why.
struct StateRead {
  nlohmann::json state;
  std::optional<std::string> problem;
};
StateRead read_state_checked(const std::filesystem::path& relay_data_dir);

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
// the caller last looked, unknown keys included. When the fresh read gives no
// object, `change` is applied to the caller's copy `known` instead, so that a
// failed re-read never writes a state that lost the keys it had.
Status rewrite_state(const std::filesystem::path& relay_data_dir, const nlohmann::json& known,
                     const std::function<void(nlohmann::json&)>& change);

}  // namespace velmor::sidecar_overlay
