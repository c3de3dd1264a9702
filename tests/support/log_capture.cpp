/*
 * Implements the capture: the constructor parses the filter and installs a Recorder sink that
 * appends each logged line, with its arrival time, to a Store shared by the sink and the capture.
 * Lines logged after the capture object is gone still land in live memory, because the sink keeps
 * the store alive. The module-level installed pointer records whose store the current sink writes
 * to, and the destructor turns logging off only while it is still its own. Every query goes
 * through timed(), which copies the matching lines under the store's mutex; wait_for polls it.
 */
#include "support/log_capture.hpp"

#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "log/log.hpp"

namespace velmor::testing {

struct LogCapture::Store {
  std::mutex mutex;
  std::vector<Line> lines;
  std::function<void(const std::string&)> on_line;
};

// Holds its own shared_ptr to the store, so the store lives as long as the logger keeps this sink.
class LogCapture::Recorder : public log::Sink {
 public:
  explicit Recorder(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  Result<std::size_t> write(std::string_view bytes) override {
    std::lock_guard lock(store_->mutex);
    store_->lines.push_back({Clock::now(), std::string(bytes)});
    // The hook runs with the store's mutex held, so it must not call this capture's queries, which
    // lock the same non-recursive mutex.
    if (store_->on_line) store_->on_line(store_->lines.back().text);
    return bytes.size();
  }

 private:
  std::shared_ptr<Store> store_;
};

namespace {

// The store of the capture whose sink is installed, so that an older capture
// going away does not switch off a newer one.
std::mutex installed_mutex;
const void* installed = nullptr;

log::Filter parse_filter(std::string_view spec) {
  auto filter = log::Filter::parse(spec);
  // The filter is parsed before any sink is replaced, so a bad filter throws and leaves the logger
  // as it was.
  if (!filter) throw std::invalid_argument("bad log filter \"" + std::string(spec) + "\": " + filter.error().text());
  return *std::move(filter);
}

}  // namespace

LogCapture::LogCapture(std::string_view filter) : store_(std::make_shared<Store>()) {
  log::Filter parsed = parse_filter(filter);
  // Holding installed_mutex over both the replacement and the record keeps a destructor on another
  // thread from seeing one without the other.
  std::lock_guard lock(installed_mutex);
  log::replace_for_tests(std::make_unique<Recorder>(store_), std::move(parsed));
  installed = store_.get();
}

LogCapture::~LogCapture() {
  std::lock_guard lock(installed_mutex);
  // Example: capture A installs, then B installs, then A is destroyed: installed points at B's
  // store, so A returns and B keeps recording.
  if (installed != store_.get()) return;
  log::replace_for_tests(nullptr, parse_filter("off"));
  installed = nullptr;
}

std::vector<std::string> LogCapture::lines() const { return matching(""); }

std::vector<std::string> LogCapture::matching(std::string_view text) const {
  std::vector<std::string> found;
  for (auto& line : timed(text)) found.push_back(std::move(line.text));
  return found;
}

// An empty text matches every line, since find("") returns 0; the copies let callers read them
// without the lock.
std::vector<LogCapture::Line> LogCapture::timed(std::string_view text) const {
  std::lock_guard lock(store_->mutex);
  std::vector<Line> found;
  for (const auto& line : store_->lines) {
    if (line.text.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

std::size_t LogCapture::count(std::string_view text) const { return timed(text).size(); }

std::string LogCapture::all() const {
  std::string joined;
  for (const auto& line : lines()) joined += line;
  return joined;
}

void LogCapture::clear() {
  std::lock_guard lock(store_->mutex);
  store_->lines.clear();
}

// The search runs before the deadline check, so a line already logged is found even with a zero
// timeout; otherwise it polls every 10 ms.
std::string LogCapture::wait_for(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto found = matching(text); !found.empty()) return found.front();
    if (Clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Set under the store's lock, so the hook applies from the next write onward.
void LogCapture::on_line(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(store_->mutex);
  store_->on_line = std::move(hook);
}

}  // namespace velmor::testing
