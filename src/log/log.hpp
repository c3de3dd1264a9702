// Structured logging: every event has a level, a target, a message and named
// fields, and becomes one line in the installed sink:
//   2026-12-14T09:35:01.123456Z  INFO velmor_lib::sidecar: Spawning sidecar port=3847
// Field values are rendered in debug form (strings quoted and escaped,
// optionals as Some(..)/None) unless made with log::display().
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

namespace velmor::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

// ---- debug rendering of field values ----------------------------------------
std::string debug(std::string_view text);  // "quoted \"and\" escaped\n"
inline std::string debug(const std::string& text) { return debug(std::string_view(text)); }
inline std::string debug(const char* text) { return debug(std::string_view(text)); }
std::string debug(const std::filesystem::path& path);
std::string debug(bool value);
std::string debug(double value);
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
std::string debug(T value) {
  return std::to_string(value);
}
template <class T>
std::string debug(const std::optional<T>& value) {
  return value ? "Some(" + debug(*value) + ")" : std::string("None");
}
template <class T>
std::string debug(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += debug(values[i]);
  }
  return out + "]";
}

struct Field {
  std::string name;
  std::string value;  // already rendered
};

template <class T>
Field field(std::string_view name, const T& value) {
  return Field{std::string(name), debug(value)};
}
// A field shown as plain text, without quotes (for values that are already text
// in their final form, such as an error message).
inline Field display(std::string_view name, std::string_view value) {
  return Field{std::string(name), std::string(value)};
}

// ---- filter -------------------------------------------------------------------
// Directives "target=level" or "level", comma separated; the longest target
// prefix that matches an event's target decides. "off" disables a target.
class Filter {
 public:
  static constexpr std::string_view kDefault = "velmor=debug,sidecar=debug";
  static Result<Filter> parse(std::string_view spec);
  // VELMOR_LOG when it parses, else kDefault.
  static Filter from_env();
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max_level;       // 0 = off
  };
  std::vector<Directive> directives_;
};

// ---- sink ---------------------------------------------------------------------
class Sink {
 public:
  virtual ~Sink() = default;
  // Receives one formatted line (line feed included).
  virtual Result<std::size_t> write(std::string_view bytes) = 0;
};

// `text` cut to at most `max_bytes` bytes, at a character boundary, followed by
// " … [N more bytes]" with what was left out; unchanged when it fits. For
// text from outside that goes into a log line, so that one event stays one
// line of bounded length.
std::string clip(std::string_view text, std::size_t max_bytes);

// The most bytes of one piece of outside text (from the relay, a page, a
// file, a server's reply) that a log line carries.
inline constexpr std::size_t kMaxOutsideTextBytes = 8192;

// Text from outside as it may appear in a log line: clip(text,
// kMaxOutsideTextBytes). Every log line that carries such text clips it, so
// that the sender cannot choose the size of the log.
std::string clip_for_log(std::string_view text);

// Formats one event as a line, time stamp first.
std::string format_line(std::string_view timestamp, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);
std::string format_line(std::string_view timestamp, Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields);
// The same line without its time stamp (it starts with the blank that
// follows it), so that the costly part is formatted before the log lock.
std::string format_body(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);

// Installs the process-wide subscriber once. A second call fails.
Status install(std::unique_ptr<Sink> sink, Filter filter);
// Tests replace the subscriber freely; the running program never calls this.
void replace_for_tests(std::unique_ptr<Sink> sink, Filter filter);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void debug_event(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Trace, target, message, fields);
}

// Targets of the program's modules.
inline constexpr std::string_view kApp = "velmor_lib";
inline constexpr std::string_view kSidecar = "velmor_lib::sidecar";
inline constexpr std::string_view kIpc = "velmor_lib::ipc";
inline constexpr std::string_view kWindow = "velmor_lib::window";
inline constexpr std::string_view kRelayStderr = "sidecar::stderr";

}  // namespace velmor::log
