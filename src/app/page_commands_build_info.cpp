#include <system_error>

#include <fmt/format.h>

#include "app/page_commands.hpp"
#include "app/page_commands_file_read.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"

namespace velmor::commands {
namespace {

constexpr std::string_view kNotFound = "build-info.json not found (neither bundled resource nor project dist/)";
constexpr std::string_view kMissingName = "build-info.json is missing a non-empty \"buildName\" field";

// An entry the file system reports, symbolic links followed; an error while
// asking counts as absent, so the search goes on to the next place.
bool entry_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

}  // namespace

std::optional<fs::path> find_build_info(const std::optional<fs::path>& resource_dir,
                                        const std::optional<fs::path>& working_dir) {
  // The bundled interface wins over any checkout the program happens to run in.
  if (resource_dir) {
    fs::path bundled = *resource_dir / "ui-dist" / "build-info.json";
    if (entry_exists(bundled)) return bundled;
  }
  fs::path dir = working_dir.value_or(fs::path());
  for (;;) {
    fs::path candidate = dir / "dist" / "build-info.json";
    if (entry_exists(candidate)) return candidate;
    fs::path parent = dir.parent_path();
    if (parent == dir) break;  // "/" and "" are their own parents
    dir = std::move(parent);
  }
  return std::nullopt;
}

Result<std::string> build_name_from_json(std::string_view bytes) {
  auto value = strict_json::read_value(bytes);
  if (!value) return fail(fmt::format("build-info.json is not valid JSON: {}", value.error().text()));
  if (!value->is_object()) return fail(std::string(kMissingName));
  auto member = value->find("buildName");
  if (member == value->end() || !member->is_string()) return fail(std::string(kMissingName));
  auto name = member->get<std::string>();
  if (name.empty()) return fail(std::string(kMissingName));
  return name;
}

Result<std::string> get_app_build(const std::optional<fs::path>& resource_dir,
                                  const std::optional<fs::path>& working_dir) {
  auto path = find_build_info(resource_dir, working_dir);
  if (!path) return fail(std::string(kNotFound));
  auto bytes = read_whole_file(*path);
  if (!bytes) return fail(fmt::format("Failed to read {}: {}", utf8_lossy(path->native()), bytes.error().text()));
  return build_name_from_json(*bytes);
}

}  // namespace velmor::commands
