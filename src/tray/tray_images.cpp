/*
 * Copies one of four PNG images out of the program's embedded GResource bundle, chosen by index.
 */
#include "tray/tray_images.hpp"

#include <gio/gio.h>

#include <string>

extern "C" GResource* velmor_get_resource(void);

namespace velmor::tray {

// An index of 4 or more, or a lookup that finds nothing, gives an empty vector. The GBytes
// reference is released after its data is copied.
std::vector<std::uint8_t> tray_image_png(unsigned index) {
  static constexpr const char* kNames[] = {"connected-light", "connected-dark", "idle-light", "idle-dark"};
  if (index >= std::size(kNames)) return {};
  const std::string path = std::string("/dev/velmor/desktop/tray/") + kNames[index] + ".png";
  GBytes* bytes = g_resource_lookup_data(velmor_get_resource(), path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return {};
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
  std::vector<std::uint8_t> png(data, data + size);
  g_bytes_unref(bytes);
  return png;
}

}  // namespace velmor::tray
