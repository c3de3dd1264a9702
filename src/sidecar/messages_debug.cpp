// The debug rendering with which every relay event is logged:
// "Ready { port: 3847, https_port: 3848, data_dir: None, relay_session_secret: None }".
#include <cmath>

#include <fmt/format.h>

#include "log/log.hpp"
#include "sidecar/messages.hpp"
#include "sidecar/messages_schema.hpp"

namespace velmor::ipc {
namespace {

std::string render(const std::string& text) { return log::debug(std::string_view(text)); }
std::string render(bool value) { return value ? "true" : "false"; }
std::string render(std::uint16_t value) { return std::to_string(value); }
std::string render(std::uint32_t value) { return std::to_string(value); }
std::string render(std::uint64_t value) { return std::to_string(value); }
std::string render(const SessionSecret& secret) { return debug(secret); }

// Shortest text that reads back as the same float, always with a point or an
// exponent so that it reads as a decimal number: 1 shows as "1.0".
std::string render(float value) {
  std::string text = fmt::format("{}", value);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string render(const std::vector<nlohmann::json>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += values[i].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out + "]";
}

template <class T>
std::string render(const std::optional<T>& value) {
  return value ? "Some(" + render(*value) + ")" : std::string("None");
}

}  // namespace

std::string debug(const SessionSecret&) { return "SessionSecret(<redacted>)"; }

std::string debug(const IpcEvent& event) {
  return std::visit(
      [](const auto& alternative) {
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        std::string out(schema::Schema<Alternative>::name);
        if constexpr (schema::kFieldCount<Alternative> > 0) {
          bool first = true;
          out += " { ";
          schema::for_each_field<Alternative>([&](const auto& field) {
            if (!first) out += ", ";
            first = false;
            out += field.member;
            out += ": ";
            out += render(alternative.*field.pointer);
          });
          out += " }";
        }
        return out;
      },
      event.value);
}

}  // namespace velmor::ipc
