// Log targets of the power module.
#pragma once

#include <string_view>

namespace velmor::power {

inline constexpr std::string_view kPowerTarget = "velmor_lib::power";
inline constexpr std::string_view kPowerMonitorTarget = "velmor_lib::power::linux_impl";

}  // namespace velmor::power
