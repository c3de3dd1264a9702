// Whether something listens on a loopback port.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmor::window {

// Opens a TCP connection to 127.0.0.1:port, waiting at most `timeout`, and
// closes it at once.
bool relay_port_answers(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace velmor::window
