// Turns the relay's standard output, arriving in chunks of any size, into
// IpcEvents: one per line. Lines that are no valid event are logged (as their
// redacted shape) and left out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/messages.hpp"

namespace velmor::ipc {

// The event of one complete line (its line feed already removed): none for a
// blank line, and none for a refused one, which is logged as its shape.
std::optional<IpcEvent> event_of_line(std::string_view line);

class LineBuffer {
 public:
  // Appends `chunk` and returns the events of the lines it completed, in
  // order. An unfinished last line waits for the next call.
  std::vector<IpcEvent> feed(std::string_view chunk);

 private:
  std::string buffer_;
  // Where the search for the next line feed resumes: the unfinished line
  // already searched is not searched again when more of it arrives.
  std::size_t searched_ = 0;
};

}  // namespace velmor::ipc
