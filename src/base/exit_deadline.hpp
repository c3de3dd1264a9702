// A bound on a wait the program cannot interrupt otherwise (a blocking call
// into a library): when it passes, one line goes to standard error and the
// process ends with status 1.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace velmor {

class ExitDeadline {
 public:
  // Starts counting now. `line` is written without its line feed.
  ExitDeadline(std::chrono::milliseconds bound, std::string line);
  // Met in time: nothing happens.
  ~ExitDeadline();
  ExitDeadline(const ExitDeadline&) = delete;
  ExitDeadline& operator=(const ExitDeadline&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable met_;
  bool done_ = false;
  std::string line_;
  std::thread watch_;  // last: it uses the members above
};

}  // namespace velmor
