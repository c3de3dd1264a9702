// The process-wide subscriber: one sink and one filter behind a plain mutex.
// An event is formatted before the mutex is taken (escaping a long message
// must not hold up every other thread's logging); the time stamp is taken and
// the line written while it is held, so lines never interleave, stay in time
// order, and the sink (the size-rotating writer) never runs twice at once.
#include <mutex>
#include <optional>

#include "log/log.hpp"
#include "log/timestamp.hpp"

namespace velmor::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

namespace {

struct Subscriber {
  std::unique_ptr<Sink> sink;
  Filter filter;
};

struct Slot {
  std::mutex mutex;
  std::optional<Subscriber> subscriber;
  bool installed = false;
};

Slot& slot() {
  // Never destroyed: threads may still log while the process exits.
  static Slot* instance = new Slot();
  return *instance;
}

}  // namespace

Status install(std::unique_ptr<Sink> sink, Filter filter) {
  Slot& s = slot();
  std::optional<Subscriber> previous;
  {
    std::lock_guard lock(s.mutex);
    if (s.installed) {
      return fail("a global subscriber is already installed; the logger can be installed once per process");
    }
    s.installed = true;
    previous = std::move(s.subscriber);
    s.subscriber = Subscriber{std::move(sink), std::move(filter)};
  }
  return {};
}

void replace_for_tests(std::unique_ptr<Sink> sink, Filter filter) {
  Slot& s = slot();
  std::optional<Subscriber> previous;  // destroyed after the lock is released
  std::lock_guard lock(s.mutex);
  previous = std::move(s.subscriber);
  s.subscriber = Subscriber{std::move(sink), std::move(filter)};
}

bool enabled(Level level, std::string_view target) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.subscriber && s.subscriber->sink && s.subscriber->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  const std::string body = format_body(level, target, message, fields);
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  // The filter may have been replaced (tests only) since it was asked.
  if (!s.subscriber || !s.subscriber->sink || !s.subscriber->filter.enabled(level, target)) return;
  std::string line = timestamp_now();
  line += body;
  // A failed write loses this one event; there is nowhere better to report it.
  (void)s.subscriber->sink->write(line);
}

}  // namespace velmor::log
