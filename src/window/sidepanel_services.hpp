// What the side panel needs from the rest of the program, registered by the
// application as managed state (the side panel cannot see the application's
// own state types).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmor::window {

struct SidepanelServices {
  // The session secret of the latest READY that carried one.
  std::function<std::optional<std::string>()> relay_session_secret;
  // The relay's HTTP port as the host knows it now.
  std::function<std::uint16_t()> relay_port;
  // A new document is about to load in the panel; the relay's side-panel
  // document finished loading on a live port. Main thread.
  std::function<void()> document_started;
  std::function<void()> document_finished;
};

}  // namespace velmor::window
