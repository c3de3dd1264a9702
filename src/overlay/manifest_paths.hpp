// Turning names that come from files the relay wrote into paths, so that a
// hostile or broken manifest or state file cannot reach outside its publish.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmor::sidecar_overlay {

// Whether a publish id can name a directory: one plain path component (not
// empty, ".", or "..", no "/" and no NUL).
bool is_plain_component(std::string_view name);

// `root` joined with the segments of a manifest path such as
// "/dist/server.cjs"; nothing unless the path starts with "/" and every
// segment is one plain component without ":" or "\".
std::optional<std::filesystem::path> join_manifest_path(const std::filesystem::path& root, std::string_view path);

}  // namespace velmor::sidecar_overlay
