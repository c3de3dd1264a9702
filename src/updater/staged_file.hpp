// A new version of a file, written beside it and moved over it in one rename
// once it is complete and trusted. Until then it is private to this user and
// not executable, and it is removed when it is abandoned.
#pragma once

#include <cstddef>
#include <filesystem>

#include "base/result.hpp"

namespace velmor::updater {

class StagedFile {
 public:
  // Creates ".<name>.update-<pid>.tmp" in `target`'s directory and holds an
  // exclusive lock on it while it lives.
  static Result<StagedFile> create(const std::filesystem::path& target);

  // Removes the staged files that earlier processes left beside `target`
  // when they were killed mid-download (up to a whole package each): only
  // names of exactly that form whose process no longer runs and whose lock
  // no download holds, never this process's own nor a directory. Returns how
  // many went.
  static std::size_t remove_abandoned(const std::filesystem::path& target);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();  // removes the file unless it was committed

  Status write(const char* data, std::size_t size);
  // Syncs the file, gives it the target's permission bits and renames it over
  // the target.
  Status commit();

  const std::filesystem::path& path() const { return path_; }

 private:
  StagedFile(std::filesystem::path target, std::filesystem::path path, int fd);

  std::filesystem::path target_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace velmor::updater
