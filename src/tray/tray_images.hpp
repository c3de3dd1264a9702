// The four embedded tray images (44 x 44 RGBA PNG, two speech bubbles).
#pragma once

#include <cstdint>
#include <vector>

namespace velmor::tray {

// Index as tray_image_index() gives it: 0 connected/light, 1 connected/dark,
// 2 idle/light, 3 idle/dark. Empty when the resource is missing.
std::vector<std::uint8_t> tray_image_png(unsigned index);

}  // namespace velmor::tray
