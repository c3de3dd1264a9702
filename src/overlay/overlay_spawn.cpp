#include "overlay/overlay_spawn.hpp"

#include <fmt/format.h>

#include "log/log.hpp"

namespace velmor::sidecar_overlay {

std::string debug(const OverlaySpawn& spawn) {
  return fmt::format("OverlaySpawn {{ publish_id: {}, relay_dir: {}, entry: {}, args: {} }}",
                     log::debug(spawn.publish_id), log::debug(spawn.relay_dir), log::debug(spawn.entry),
                     log::debug(spawn.args));
}

std::string debug(const InstalledVersionChoice& choice) {
  std::string out =
      fmt::format("InstalledVersionChoice {{ sidecar: {}, ui: {}", log::debug(choice.sidecar), log::debug(choice.ui));
  // Named only when something failed, so a successful choice keeps its
  // two-field form in the log.
  if (!choice.failures.empty()) out += fmt::format(", failures: {}", log::debug(choice.failures));
  return out + " }";
}

}  // namespace velmor::sidecar_overlay
