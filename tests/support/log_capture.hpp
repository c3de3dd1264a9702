// Records the lines logged while a test runs, so that tests can check the
// exact texts the program logs. Pipe and worker threads log too, and may still
// log after a test has ended, so the lines live in a store that the sink
// shares and every access locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::testing {

class LogCapture {
 public:
  using Clock = std::chrono::steady_clock;
  struct Line {
    Clock::time_point at;  // when the sink received it
    std::string text;      // the formatted line, line feed included
  };

  // Installs the recording sink with `filter` (directives as in VELMOR_LOG).
  explicit LogCapture(std::string_view filter = "trace");
  // Switches logging off again, unless a later capture has taken over since.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // The lines that contain `text`, in the order they were logged.
  std::vector<std::string> matching(std::string_view text) const;
  // The same, with the time each one arrived.
  std::vector<Line> timed(std::string_view text) const;
  bool contains(std::string_view text) const;
  std::size_t count(std::string_view text) const;
  // Every line so far, joined (for failure messages).
  std::string all() const;
  void clear();

  // The first line that contains `text`, waiting up to `timeout` for it to be
  // logged; empty when none comes.
  std::string wait_for(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // Runs `hook` on every line from now on, on the logging thread with the
  // logger's lock held: it must not log.
  void on_line(std::function<void(const std::string&)> hook);

 private:
  struct Store;
  class Recorder;
  std::shared_ptr<Store> store_;
};

}  // namespace velmor::testing
