// The byte sink behind desktop.log: appends every event and, when a write would
// take the file past its cap, first moves it to desktop.log.1 (shifting older
// archives up to the configured count). A failed rotation never loses lines:
// the writer keeps appending, says so once in the file and retries after
// another eighth of the cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "log/log.hpp"

namespace velmor {

class SizeRotatingWriter final : public log::Sink {
 public:
  // Opens (creating, mode 0666 before the umask) `file_name` in `dir` for
  // appending. `cap_bytes` must be positive and `archives` at least 1: a call
  // that breaks this is a programming error and aborts the program.
  static Result<std::unique_ptr<SizeRotatingWriter>> open(std::filesystem::path dir, std::string file_name,
                                                          std::uint64_t cap_bytes, std::size_t archives);

  ~SizeRotatingWriter() override;
  SizeRotatingWriter(const SizeRotatingWriter&) = delete;
  SizeRotatingWriter& operator=(const SizeRotatingWriter&) = delete;

  // Accepts all of `bytes` or returns the error of the final write.
  Result<std::size_t> write(std::string_view bytes) override;

  std::uint64_t current_size() const { return current_size_; }
  // 0, or after a failed rotation the size at which the next attempt is made.
  std::uint64_t retry_threshold() const { return retry_threshold_; }

 private:
  SizeRotatingWriter(std::filesystem::path dir, std::string file_name, std::uint64_t cap_bytes, std::size_t archives,
                     int fd, std::uint64_t size);
  void follow_file_on_disk();
  Status rotate();
  std::filesystem::path archive_path(std::size_t number) const;

  std::filesystem::path dir_;
  std::string file_name_;
  std::uint64_t cap_bytes_;
  std::size_t archives_;
  std::uint64_t current_size_;
  std::uint64_t retry_threshold_ = 0;
  int fd_;
};

}  // namespace velmor
