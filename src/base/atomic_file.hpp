// Replacing a file atomically: readers see the old contents or the new ones,
// never a half-written file, even when the machine loses power mid-write.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.hpp"

namespace velmor {

// Creates missing parent directories, writes `contents` to
// "<target>.<pid>.tmp" in the same directory, syncs it to stable storage and
// renames it over `target`. On failure the target is untouched, no temporary
// file is left behind, and the error is the system's text, e.g.
// "Is a directory (os error 21)".
Status write_file_atomic(const std::filesystem::path& target, std::string_view contents);

// The same for a JSON value, pretty-printed with a two-space indent and no
// line feed after the last closing bracket.
Status write_json_atomic(const std::filesystem::path& target, const nlohmann::json& value);

}  // namespace velmor
