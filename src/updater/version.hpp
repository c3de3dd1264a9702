// Semantic versions as update manifests give them, and their precedence.
#pragma once

#include <string_view>

#include "base/result.hpp"

namespace velmor::updater {

// Compares two semantic versions by precedence: negative when `a` is older,
// 0 when equal (build metadata is ignored), positive when `a` is newer. Fails
// when either is no semantic version, with "invalid version {}".
Result<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace velmor::updater
