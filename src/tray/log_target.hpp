// Log target of the tray module.
#pragma once

#include <string_view>

namespace velmor::tray {

inline constexpr std::string_view kTrayTarget = "velmor_lib::tray";

}  // namespace velmor::tray
