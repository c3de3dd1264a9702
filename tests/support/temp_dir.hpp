// A fresh directory under the system temporary directory, removed with its
// contents when the object goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmor::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `contents` to `relative` (parents created) and returns the full path.
  std::filesystem::path write(std::string_view relative, std::string_view contents) const;
  std::string read(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

// Paths of the source tree, for fixtures (VELMOR_SOURCE_DIR is set by CTest).
std::filesystem::path source_dir();
std::filesystem::path fixture(std::string_view name);  // tests/fixtures/<name>
std::string node_binary();                              // VELMOR_NODE or "node"

}  // namespace velmor::testing
