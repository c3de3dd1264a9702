/*
 * Tests for write_file_atomic and write_json_atomic. The data goes first to a ".tmp" file next to
 * the target, which then replaces the target, and missing parent directories are created first.
 * JSON is written indented by two spaces, with keys sorted and no final newline. A failure returns
 * a false Status whose error text includes "(os error N)", and leaves neither a temporary file nor
 * any change to existing files.
 */
#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace velmor {
namespace {

using nlohmann::json;
using testing::TempDir;

// Looks only at the direct entries of dir, not below them, which is where a temporary beside the
// target would be.
bool has_temporary(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".tmp") return true;
  return false;
}

TEST(AtomicFile, WritesPrettyJsonInKeyOrderWithoutFinalNewline) {
  TempDir dir;
  const json state = json::parse(R"({"bad": [], "attempts": {"p1": 1}})");
  // Keys come out sorted, "attempts" before "bad", whatever order the input text used.
  ASSERT_TRUE(write_json_atomic(dir / "state.json", state));
  EXPECT_EQ(dir.read("state.json"), "{\n  \"attempts\": {\n    \"p1\": 1\n  },\n  \"bad\": []\n}");
  EXPECT_FALSE(has_temporary(dir.path()));
}

TEST(AtomicFile, CreatesMissingDirectoriesAndReplacesTheTarget) {
  TempDir dir;
  const auto target = dir / "relay-data/sidecar-ota/state.json";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  ASSERT_TRUE(write_file_atomic(target, "new"));
  EXPECT_EQ(dir.read("relay-data/sidecar-ota/state.json"), "new");
  EXPECT_FALSE(has_temporary(target.parent_path()));
}

// A temporary is named target + "." + pid + ".tmp". A stale one from this pid is overwritten from
// the start: its longer old text leaves no trailing bytes, since the result is exactly "{}".
TEST(AtomicFile, ReusesAStaleTemporaryOfTheSameProcess) {
  TempDir dir;
  dir.write("state.json." + std::to_string(::getpid()) + ".tmp", "stale contents that are longer");
  ASSERT_TRUE(write_file_atomic(dir / "state.json", "{}"));
  EXPECT_EQ(dir.read("state.json"), "{}");
  EXPECT_FALSE(has_temporary(dir.path()));
}

TEST(AtomicFile, FailureLeavesNoTemporaryAndReportsTheSystemError) {
  TempDir dir;
  // A non-empty directory where the file should be: the rename fails after
  // the temporary file was written.
  dir.write("state.json/keep", "x");
  const Status status = write_file_atomic(dir / "state.json", "{}");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text().find("(os error "), std::string::npos) << status.error().text();
  EXPECT_FALSE(has_temporary(dir.path()));
  // A failed rename must not disturb what already sits at the target path.
  EXPECT_EQ(dir.read("state.json/keep"), "x");
}

TEST(AtomicFile, FailsWhenTheDirectoryCannotBeCreated) {
  TempDir dir;
  // A plain file stands where a parent directory must be created, so creating it fails before
  // anything is written; the file stays as it was.
  dir.write("relay-data", "a file, not a directory");
  const Status status = write_file_atomic(dir / "relay-data/sidecar-ota/state.json", "{}");
  ASSERT_FALSE(status);
  EXPECT_EQ(dir.read("relay-data"), "a file, not a directory");
}

}  // namespace
}  // namespace velmor
