// Captures the log lines written while a test runs, so that tests can check
// the exact texts the program logs.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace velmor::testing {

class LogCapture {
 public:
  LogCapture() : lines_(std::make_shared<Lines>()) {
    log::replace_for_tests(std::make_unique<Sink>(lines_), *log::Filter::parse("trace"));
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_->mutex);
    return lines_->text;
  }

  // Lines that contain `part`.
  std::vector<std::string> matching(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> text;
  };
  class Sink : public log::Sink {
   public:
    explicit Sink(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
    Result<std::size_t> write(std::string_view bytes) override {
      std::lock_guard lock(lines_->mutex);
      lines_->text.emplace_back(bytes);
      return bytes.size();
    }

   private:
    std::shared_ptr<Lines> lines_;
  };
  std::shared_ptr<Lines> lines_;
};

}  // namespace velmor::testing
