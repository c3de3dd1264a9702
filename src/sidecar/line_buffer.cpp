#include "sidecar/line_buffer.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "sidecar/log_shape.hpp"
#include "sidecar/unicode_trim.hpp"

namespace velmor::ipc {
namespace {

void log_refused(std::string_view line, const velmor::Error& error) {
  // The shape needs a second parse of the line: only build it when the
  // warning is written.
  if (!log::enabled(log::Level::Warn, log::kIpc)) return;
  log::warn(log::kIpc,
            fmt::format("Failed to parse IPC event: {} — line: {}", error.text(), shape_for_log::of_line(line)));
}

}  // namespace

std::vector<IpcEvent> LineBuffer::feed(std::string_view chunk) {
  buffer_.append(chunk);
  std::vector<IpcEvent> events;
  std::size_t start = 0;
  // Lines are read where they lie in the buffer; what they used is dropped
  // from its front once, after the last complete line.
  for (std::size_t end; (end = buffer_.find('\n', std::max(start, searched_))) != std::string::npos;
       start = end + 1) {
    std::string_view line = trim_unicode_white_space(std::string_view(buffer_).substr(start, end - start));
    if (line.empty()) continue;
    auto event = parse_event(line);
    if (event) {
      events.push_back(std::move(*event));
    } else {
      log_refused(line, event.error());
    }
  }
  buffer_.erase(0, start);
  searched_ = buffer_.size();
  return events;
}

}  // namespace velmor::ipc
