#include "sidecar/line_buffer.hpp"

#include <fmt/format.h>

#include "base/unicode_trim.hpp"
#include "log/log.hpp"
#include "sidecar/log_shape.hpp"

namespace velmor::ipc {
namespace {

void log_refused(std::string_view line, const velmor::Error& error) {
  // The shape needs a second parse of the line: only build it when the
  // warning is written.
  if (!log::enabled(log::Level::Warn, log::kIpc)) return;
  log::warn(log::kIpc,
            fmt::format("Failed to parse IPC event: {} — line: {}", error.text(),
                        shape_for_log::of_line_clipped(line)));
}

}  // namespace

std::optional<IpcEvent> event_of_line(std::string_view line) {
  line = trim_unicode_white_space(line);
  if (line.empty()) return std::nullopt;
  auto event = parse_event(line);
  if (event) return std::move(*event);
  log_refused(line, event.error());
  return std::nullopt;
}

std::vector<IpcEvent> LineBuffer::feed(std::string_view chunk) {
  buffer_.append(chunk);
  std::vector<IpcEvent> events;
  std::size_t start = 0;
  // Lines are read where they lie in the buffer; what they used is dropped
  // from its front once, after the last complete line.
  for (std::size_t end; (end = buffer_.find('\n', std::max(start, searched_))) != std::string::npos;
       start = end + 1) {
    if (auto event = event_of_line(std::string_view(buffer_).substr(start, end - start))) {
      events.push_back(std::move(*event));
    }
  }
  buffer_.erase(0, start);
  // A long line's room is not kept for the short ones that follow.
  if (buffer_.capacity() > (1u << 20) && buffer_.size() < (1u << 19)) std::string(buffer_).swap(buffer_);
  searched_ = buffer_.size();
  return events;
}

}  // namespace velmor::ipc
