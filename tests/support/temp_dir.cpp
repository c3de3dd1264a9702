/*
 * Implements the temporary directory and the source-tree lookups: the constructor makes a uniquely
 * named directory with mkdtemp, write and read work on paths beneath it, and the destructor
 * removes the whole tree. The path helpers fall back to the working directory and to a plain
 * "node" when their environment variables are unset.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace velmor::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmor-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place in the string's buffer, so pattern holds the
  // real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are added first, so a test that locked the directory cannot stop remove_all;
  // errors go to ec, so the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view contents) const {
  auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return full;
}

std::string TempDir::read(std::string_view relative) const {
  // A missing file gives an empty string.
  std::ifstream in(path_ / relative, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::filesystem::path source_dir() {
  const char* dir = std::getenv("VELMOR_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

std::filesystem::path fixture(std::string_view name) { return source_dir() / "tests" / "fixtures" / name; }

std::string node_binary() {
  const char* node = std::getenv("VELMOR_NODE");
  return node ? node : "node";
}

}  // namespace velmor::testing
