/*
 * Tests the reply builders behind the app's page commands: version text, voice hotkey status, JSON
 * objects for a picked file or folder, reading picked files from disk under a size limit, and
 * finding build-info.json to extract its build name. The picked-file tests fix the exact key order
 * of each object, the base64 form of the content, MIME detection from the extension, and lossy
 * handling of paths that are not UTF-8. The build tests use a fixture that holds a resources
 * directory and a nested working directory, so each lookup place can be filled independently.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/page_commands.hpp"
#include "support/temp_dir.hpp"

namespace velmor::commands {
namespace {

using velmor::testing::TempDir;

// A pre-release part follows a hyphen and build metadata follows a plus sign; empty parts add
// nothing, so {0, 9, 825, "", ""} yields only the three numbers.
TEST(AppVersion, IsTheSemanticVersionText) {
  EXPECT_EQ(get_app_version_reply({0, 9, 825, "", ""}), "0.9.825");
  EXPECT_EQ(get_app_version_reply({1, 2, 3, "beta.1", "abc"}), "1.2.3-beta.1+abc");
}

TEST(VoiceHotkeyStatus, IsInactiveAndUnsupportedWithKeysInOrder) {
  // The comparison is on dump(), so key order is checked along with the values.
  EXPECT_EQ(voice_hotkey_status_reply().dump(), R"({"active":false,"supported":false,"keyLabel":""})");
}

// name is the last path component and data is the content in base64; the exact string fixes the
// key order name, mimeType, data, path.
TEST(PickedFile, HasItsKeysInOrder) {
  EXPECT_EQ(picked_file("/home/a/notes.txt", "hi!").dump(),
            R"({"name":"notes.txt","mimeType":"text/plain","data":"aGkh","path":"/home/a/notes.txt"})");
}

TEST(PickedFile, EncodesStandardBase64WithPadding) {
  struct Case {
    std::string bytes;
    std::string base64;
  };
  // Inputs of 0 to 3 bytes cover every padding case: one leftover byte gives two padding signs,
  // two give one, and three give none; the later entries check the two non-alphanumeric letters of
  // the standard alphabet and zero bytes.
  const std::vector<Case> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}, {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(picked_file("/f.bin", c.bytes)["data"], c.base64) << c.base64;

  // Long content is one line, where MIME-style encoders would wrap at 76.
  const std::string data = picked_file("/f.bin", std::string(3000, 'x'))["data"];
  // 3000 bytes are 1000 groups of three, and each group encodes to four letters, so the result is
  // 4000 letters with no padding and no line breaks.
  EXPECT_EQ(data.size(), 4000u);
  EXPECT_EQ(data.find_first_of("\r\n"), std::string::npos);
}

TEST(PickedFile, TakesTheMimeTypeFromTheLastExtensionOnly) {
  struct Case {
    const char* path;
    const char* mime;
  };
  // Matching ignores case and uses only the text after the last dot of the file name. It falls
  // back to application/octet-stream for no extension, an unknown one, a name starting with a dot,
  // a trailing dot, an extension that is not UTF-8, or a dot inside a directory name.
  const std::vector<Case> cases = {
      {"/d/archive.tar.GZ", "application/gzip"},
      {"/d/archive.tar.gz", "application/gzip"},
      {"/d/photo.JPG", "image/jpeg"},
      {"/d/report.pdf", "application/pdf"},
      {"/d/README", "application/octet-stream"},
      {"/d/data.unknownext", "application/octet-stream"},
      {"/d/.bashrc", "application/octet-stream"},
      {"/d/trailing.", "application/octet-stream"},
      {"/d/notes.\xff", "application/octet-stream"},
      {"/d/my.folder/README", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(picked_file(c.path, "")["mimeType"], c.mime) << c.path;
}

TEST(PickedFile, CarriesANonUtf8PathLossilyAndLeavesItsNameEmpty) {
  // Invalid bytes become U+FFFD in path, yet name is left empty rather than converted, while the
  // MIME type still comes from the readable .png extension; dump() must not throw, so every stored
  // string is valid UTF-8.
  const auto file = picked_file("/home/caf\xe9/\xff\xfe.png", "x");
  EXPECT_EQ(file["name"], "");
  EXPECT_EQ(file["mimeType"], "image/png");
  EXPECT_EQ(file["path"], "/home/caf\uFFFD/\uFFFD\uFFFD.png");
  EXPECT_NO_THROW((void)file.dump());
}

TEST(PickedFolder, HasPathThenNameAndUsesThePathWhenThereIsNoLastComponent) {
  // Folder objects put path before name. For the root there is no last component, so name repeats
  // the path. A trailing slash is ignored, and unlike picked_file an invalid name is converted
  // lossily instead of being emptied.
  EXPECT_EQ(picked_folder("/home/a/Projects").dump(), R"({"path":"/home/a/Projects","name":"Projects"})");
  EXPECT_EQ(picked_folder("/").dump(), R"({"path":"/","name":"/"})");
  EXPECT_EQ(picked_folder("/home/a/Projects/")["name"], "Projects");
  const auto odd = picked_folder("/home/\xff");
  EXPECT_EQ(odd["path"], "/home/\uFFFD");
  EXPECT_EQ(odd["name"], "\uFFFD");
}

TEST(ReadPickedFiles, ReadsEveryFileInOrder) {
  TempDir dir;
  const auto first = dir.write("b.txt", "hello");
  const auto second = dir.write("a.png", "");
  // Results keep the order of the input paths, not name order, and each element equals what
  // picked_file builds from the same path and content; an empty file gives empty data and an empty
  // list gives an empty JSON array.
  const auto files = read_picked_files({first, second});
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0], picked_file(first, "hello"));
  EXPECT_EQ((*files)[0]["data"], "aGVsbG8=");
  EXPECT_EQ((*files)[1]["name"], "a.png");
  EXPECT_EQ((*files)[1]["data"], "");
  EXPECT_EQ(read_picked_files({})->dump(), "[]");
}

TEST(ReadPickedFiles, FailsTheWholeCallOnTheFirstUnreadableFile) {
  TempDir dir;
  const auto good = dir.write("good.txt", "fine");
  const auto missing = dir / "missing.txt";
  const auto folder = dir / "folder";
  std::filesystem::create_directory(folder);

  // The missing file is second and the folder third, yet the error names only the missing one, so
  // reading stops at the first failure and no partial list is returned.
  const auto result = read_picked_files({good, missing, folder});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Failed to read " + missing.string() + ": No such file or directory (os error 2)");

  const auto directory = read_picked_files({folder});
  ASSERT_FALSE(directory);
  // A directory passes any existence check and fails only when read, with the operating system's
  // message followed by "(os error N)".
  EXPECT_EQ(directory.error().text(), "Failed to read " + folder.string() + ": Is a directory (os error 21)");
}

TEST(ReadPickedFiles, ShowsANonUtf8PathLossilyInTheError) {
  TempDir dir;
  // The error shows the path with its invalid bytes replaced, as the JSON objects do.
  const auto result = read_picked_files({dir / "caf\xe9.txt"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "Failed to read " + dir.path().string() + "/caf\uFFFD.txt: No such file or directory (os error 2)");
}

TEST(ReadPickedFiles, RefusesAFileLargerThanTheLimit) {
  TempDir dir;
  const auto exact = dir.write("exact.bin", "1234");
  const auto over = dir.write("over.bin", "12345");
  // The limit is inclusive: a 4-byte file passes a 4-byte limit and a 5-byte file fails. The
  // default limit is 256 MiB.
  EXPECT_TRUE(read_picked_files({exact}, 4));
  const auto result = read_picked_files({exact, over}, 4);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Failed to read " + over.string() + ": file is larger than the limit of 4 bytes");
  EXPECT_EQ(kMaxPickedFileBytes, 256u * 1024 * 1024);
}

TEST(ReadPickedFiles, EnforcesTheLimitOnBytesReadWhenTheSizeIsUnknown) {
  // Files in /proc report a size of 0 but have content.
  const auto result = read_picked_files({"/proc/self/status"}, 8);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Failed to read /proc/self/status: file is larger than the limit of 8 bytes");
}

// Each test gets a fresh temporary tree: resources/ is the bundled location and project/app/src is
// the working directory, with project/app and project as ancestors to search.
class AppBuild : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path resources() const { return dir / "resources"; }
  std::filesystem::path work() const { return dir / "project/app/src"; }
  void SetUp() override {
    std::filesystem::create_directories(resources());
    std::filesystem::create_directories(work());
  }
};

TEST_F(AppBuild, PrefersTheBundledFileOverADevelopmentOne) {
  dir.write("resources/ui-dist/build-info.json", R"({"buildName":"bundled"})");
  dir.write("project/app/src/dist/build-info.json", R"({"buildName":"dev"})");
  // Both locations hold the file and the resources/ui-dist copy wins; find_build_info returns that
  // path without reading it.
  EXPECT_EQ(get_app_build(resources(), work()), "bundled");
  EXPECT_EQ(find_build_info(resources(), work()), resources() / "ui-dist/build-info.json");
}

TEST_F(AppBuild, TakesTheDevelopmentFileNearestTheWorkingDirectory) {
  dir.write("project/dist/build-info.json", R"({"buildName":"outer"})");
  dir.write("project/app/dist/build-info.json", R"({"buildName":"inner"})");
  // The search walks upward from the working directory and stops at the first
  // dist/build-info.json. From project/app/src the first hit is project/app/dist, and from project
  // it is project/dist. Passing no resources directory skips the bundled lookup.
  EXPECT_EQ(get_app_build(resources(), work()), "inner");
  EXPECT_EQ(get_app_build(std::nullopt, work()), "inner");
  EXPECT_EQ(get_app_build(std::nullopt, dir / "project"), "outer");
}

TEST_F(AppBuild, FailsWhenNeitherPlaceHasTheFile) {
  // A dist/ folder without the file does not count.
  std::filesystem::create_directories(dir / "project/dist");
  EXPECT_EQ(find_build_info(resources(), work()), std::nullopt);
  const auto result = get_app_build(resources(), work());
  ASSERT_FALSE(result);
  // The failure comes back as an error value carrying this message, not as an exception.
  EXPECT_EQ(result.error().text(), "build-info.json not found (neither bundled resource nor project dist/)");
}

TEST_F(AppBuild, RefusesContentWithoutANonEmptyBuildName) {
  const std::string missing = "build-info.json is missing a non-empty \"buildName\" field";
  // A top-level array, a number, an empty string, null, a missing key and a bare JSON string all
  // fail with the same message.
  const std::vector<std::string> contents = {
      R"(["buildName","x"])", R"({"buildName":42})", R"({"buildName":""})", R"({"buildName":null})",
      R"({"name":"x"})",      R"("buildName")",
  };
  for (const auto& content : contents) {
    dir.write("project/app/src/dist/build-info.json", content);
    const auto result = get_app_build(std::nullopt, work());
    ASSERT_FALSE(result) << content;
    EXPECT_EQ(result.error().text(), missing) << content;
  }
}

TEST_F(AppBuild, RefusesInvalidJsonWithTheParserReason) {
  dir.write("project/app/src/dist/build-info.json", R"({"buildName":"x")");
  const auto result = get_app_build(std::nullopt, work());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "build-info.json is not valid JSON: syntax error at byte 16: expected ',' or '}' in an object");
  EXPECT_EQ(build_name_from_json(R"( {"buildName":"v1.4 \u00e9", "other":1} )"), "v1.4 \u00e9");
}

TEST_F(AppBuild, ReportsAFileThatCannotBeRead) {
  const auto path = resources() / "ui-dist/build-info.json";
  // A directory at the bundled path counts as found, so its read error is reported instead of the
  // not-found message.
  std::filesystem::create_directories(path);
  const auto result = get_app_build(resources(), work());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Failed to read " + path.string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace velmor::commands
