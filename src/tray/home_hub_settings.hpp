// The Home Hub settings record as the tray reads and writes it. The record
// itself lives with the power module, which re-applies it at start-up and
// cannot depend on the tray.
#pragma once

#include "power/home_hub_settings.hpp"

namespace velmor::tray {

using HomeHubSettings = power::HomeHubSettings;

}  // namespace velmor::tray
