// The debug rendering with which every relay event is logged:
// "Ready { port: 3847, https_port: 3848, data_dir: None, relay_session_secret: None }".
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "log/log.hpp"
#include "sidecar/messages.hpp"
#include "sidecar/messages_schema.hpp"

namespace velmor::ipc {
namespace {

// Stands for "no bound": debug(event) passes it, and the array rendering returns its text
// unclipped only when the bound equals it.
constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();

// Texts within max bytes go whole to log::debug, and longer ones are first cut by log::clip. The
// bound holds for each text field on its own, not for the whole rendered line.
std::string render(const std::string& text, std::size_t max) {
  if (text.size() <= max) return log::debug(std::string_view(text));
  return log::debug(std::string_view(log::clip(text, max)));
}
// Booleans and numbers take no bound.
std::string render(bool value, std::size_t) { return value ? "true" : "false"; }
std::string render(std::uint16_t value, std::size_t) { return std::to_string(value); }
std::string render(std::uint32_t value, std::size_t) { return std::to_string(value); }
std::string render(std::uint64_t value, std::size_t) { return std::to_string(value); }
// The secret goes through debug(SessionSecret), which returns a fixed text, so the secret's value
// never reaches the rendering.
std::string render(const SessionSecret& secret, std::size_t) { return debug(secret); }

// Shortest text that reads back as the same float, always with a point or an
// exponent so that it reads as a decimal number: 1 shows as "1.0".
std::string render(float value, std::size_t) {
  std::string text = fmt::format("{}", value);
  // Infinity and NaN stay as fmt writes them, with no point added, and 0.5 already holds a point,
  // so it is unchanged.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string render(const std::vector<nlohmann::json>& values, std::size_t max) {
  std::string out = "[";
  // Elements are added only while the text is still within max, so at most one element crosses the
  // bound. With max 10 and elements 12345 and 67890, "[12345" is 6 bytes, so the second is added
  // and the text reaches 13, the loop stops, and log::clip cuts the result.
  for (std::size_t i = 0; i < values.size() && out.size() <= max; ++i) {
    if (i) out += ", ";
    // Compact dump; the replace handler puts a replacement character for invalid UTF-8 in strings
    // instead of throwing.
    out += values[i].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out += "]";
  return max == kWhole ? out : log::clip(out, max);
}

template <class T>
std::string render(const std::optional<T>& value, std::size_t max) {
  // The same bound passes through to the held value.
  return value ? "Some(" + render(*value, max) + ")" : std::string("None");
}

}  // namespace

std::string debug(const SessionSecret&) { return "SessionSecret(<redacted>)"; }

std::string debug(const IpcEvent& event) { return debug(event, kWhole); }

// Alternatives whose schema has no fields render as their name alone, such as "Stopped".
std::string debug(const IpcEvent& event, std::size_t max_text_bytes) {
  return std::visit(
      [max_text_bytes](const auto& alternative) {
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
            // Fields appear in the schema's declared order, each as its member name, a colon and
            // the rendered value.
            out += render(alternative.*field.pointer, max_text_bytes);
          });
          out += " }";
        }
        return out;
      },
      event.value);
}

}  // namespace velmor::ipc
