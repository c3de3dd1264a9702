// The log target of the over-the-air overlay's events.
#pragma once

#include <string_view>

namespace velmor::sidecar_overlay {

inline constexpr std::string_view kLogTarget = "velmor_lib::sidecar_overlay";

}  // namespace velmor::sidecar_overlay
