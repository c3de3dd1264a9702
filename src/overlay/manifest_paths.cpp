#include "overlay/manifest_paths.hpp"

namespace velmor::sidecar_overlay {

bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> join_manifest_path(const std::filesystem::path& root, std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  std::filesystem::path joined = root;
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    // ":" and "\" are refused as well: they separate paths on other systems
    // and have no place in a bundle meant to run everywhere.
    if (!is_plain_component(segment) || segment.find_first_of(":\\") != std::string_view::npos) return std::nullopt;
    joined /= segment;
    if (slash == std::string_view::npos) return joined;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace velmor::sidecar_overlay
