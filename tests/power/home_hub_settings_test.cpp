#include "power/home_hub_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/log_capture.hpp"
#include "support/password_lookups.hpp"
#include "support/temp_dir.hpp"

namespace velmor::power {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using velmor::testing::LogCapture;
using velmor::testing::TempDir;

constexpr std::string_view kCorrupted = "Home Hub settings file corrupted, using defaults: ";

TEST(HomeHubSettingsTest, MissingOrUnreadableFileGivesDefaultsSilently) {
  LogCapture log;
  TempDir dir;
  EXPECT_EQ(HomeHubSettings::load(dir.path()), HomeHubSettings{});

  // A directory where the file should be, and bytes that are not UTF-8.
  fs::create_directories(dir / "as-dir" / kHomeHubSettingsFileName);
  EXPECT_EQ(HomeHubSettings::load(dir / "as-dir"), HomeHubSettings{});
  dir.write("latin1/home-hub-settings.json", "{\"homeHubEnabled\": true, \"x\": \"\xe9\"}");
  EXPECT_EQ(HomeHubSettings::load(dir / "latin1"), HomeHubSettings{});
  // A FIFO must not block the reader.
  fs::create_directories(dir / "fifo");
  ASSERT_EQ(::mkfifo((dir / "fifo" / kHomeHubSettingsFileName).c_str(), 0600), 0);
  EXPECT_EQ(HomeHubSettings::load(dir / "fifo"), HomeHubSettings{});

  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(HomeHubSettingsTest, ReadsTheThreeKeysAndIgnoresOthers) {
  struct Case {
    std::string text;
    HomeHubSettings expected;
  };
  const Case cases[] = {
      {"{}", {}},
      {" \n{\"homeHubEnabled\": true}\n\t ", {.homeHubEnabled = true}},
      {R"({"launchAtLogin": true, "preventSleep": false, "homeHubEnabled": true})",
       {.launchAtLogin = true, .homeHubEnabled = true}},
      {R"({"other": null, "nested": {"preventSleep": 7}, "preventSleep": true, "list": [1, "x"]})",
       {.preventSleep = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    TempDir dir;
    dir.write(kHomeHubSettingsFileName, c.text);
    EXPECT_EQ(HomeHubSettings::load(dir.path()), c.expected);
    EXPECT_THAT(log.lines(), IsEmpty());
  }
}

TEST(HomeHubSettingsTest, AnyFaultDiscardsEveryKeyWithOneWarning) {
  const std::string faulty[] = {
      R"({"launchAtLogin": true, "homeHubEnabled": null})",
      R"({"launchAtLogin": true, "preventSleep": 1})",
      R"({"launchAtLogin": true, "preventSleep": "true"})",
      R"({"launchAtLogin": true, "preventSleep": [true]})",
      R"({"launchAtLogin": true, "launchAtLogin": true})",
      R"({"launchAtLogin": true} x)",
      R"({"launchAtLogin": true}{})",
      R"([true, true, true])",
      "true",
      "",
      R"({"launchAtLogin": true)",
  };
  for (const auto& text : faulty) {
    SCOPED_TRACE(text);
    LogCapture log;
    TempDir dir;
    const auto path = dir.write(kHomeHubSettingsFileName, text);
    EXPECT_EQ(HomeHubSettings::load(dir.path()), HomeHubSettings{});
    ASSERT_EQ(log.count(kCorrupted), 1u) << log.all();
    EXPECT_THAT(log.all(), HasSubstr("WARN"));
    EXPECT_THAT(log.all(), HasSubstr("velmor_lib::power"));
    // The file is left for the user to inspect.
    EXPECT_EQ(dir.read(kHomeHubSettingsFileName), text);
  }
}

TEST(HomeHubSettingsTest, SaveWritesTheExactFormAndRoundTrips) {
  TempDir dir;
  const auto root = dir / "not" / "yet" / "there";
  const HomeHubSettings settings{.launchAtLogin = true, .preventSleep = false, .homeHubEnabled = true};
  HomeHubSettings::save(root, settings);
  std::string written;
  {
    std::ifstream in(root / kHomeHubSettingsFileName, std::ios::binary);
    written.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(written, "{\n  \"launchAtLogin\": true,\n  \"preventSleep\": false,\n  \"homeHubEnabled\": true\n}");
  EXPECT_EQ(HomeHubSettings::load(root), settings);

  for (const HomeHubSettings other : {HomeHubSettings{}, HomeHubSettings{true, true, true},
                                      HomeHubSettings{.preventSleep = true}}) {
    HomeHubSettings::save(root, other);
    EXPECT_EQ(HomeHubSettings::load(root), other);
  }
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

TEST(HomeHubSettingsTest, SaveFailuresAreLoggedAndLeaveTheOldFile) {
  LogCapture log;
  TempDir dir;
  // The data root cannot be created: a file is in the way.
  dir.write("blocker", "");
  HomeHubSettings::save(dir / "blocker" / "root", HomeHubSettings{.homeHubEnabled = true});
  EXPECT_EQ(log.count("Failed to create Home Hub settings dir: "), 1u) << log.all();

  // The file's place is taken by a directory: the write fails.
  fs::create_directories(dir / "root" / kHomeHubSettingsFileName);
  HomeHubSettings::save(dir / "root", HomeHubSettings{.homeHubEnabled = true});
  EXPECT_EQ(log.count("Failed to save Home Hub settings: "), 1u) << log.all();
  EXPECT_TRUE(fs::is_directory(dir / "root" / kHomeHubSettingsFileName));
}

// A file far larger than the record is not read: the defaults, with the
// warning naming its size, and the file left as it is.
TEST(HomeHubSettingsTest, AFileTooLargeToBeOursIsNotRead) {
  LogCapture log;
  TempDir dir;
  const auto path = dir / kHomeHubSettingsFileName;
  {
    std::ofstream out(path);
    out << "{\"homeHubEnabled\": true}";
  }
  fs::resize_file(path, 300ull << 20);  // sparse
  EXPECT_EQ(HomeHubSettings::load(dir.path()), HomeHubSettings{});
  EXPECT_THAT(log.lines(), ::testing::ElementsAre(HasSubstr(
                               "Home Hub settings file corrupted, using defaults: 314572800 bytes, more than the "
                               "65536 it can have")));
  EXPECT_EQ(fs::file_size(path), 300ull << 20);
}

// The bound is 64 KiB exactly: a record padded to 65536 bytes is read, one
// byte more is not.
TEST(HomeHubSettingsTest, AFileOfSixtyFourKibibytesIsReadAndOneByteMoreIsNot) {
  const std::string text = R"({"homeHubEnabled": true})";
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    SCOPED_TRACE(size);
    LogCapture log;
    TempDir dir;
    const auto path = dir.write(kHomeHubSettingsFileName, std::string(size - text.size(), ' ') + text);
    ASSERT_EQ(fs::file_size(path), size);
    if (size == 65536) {
      EXPECT_EQ(HomeHubSettings::load(dir.path()), HomeHubSettings{.homeHubEnabled = true});
      EXPECT_THAT(log.lines(), IsEmpty());
    } else {
      EXPECT_EQ(HomeHubSettings::load(dir.path()), HomeHubSettings{});
      EXPECT_THAT(log.lines(), ::testing::ElementsAre(HasSubstr(
                                   "Home Hub settings file corrupted, using defaults: 65537 bytes, more than the "
                                   "65536 it can have")));
    }
  }
}

// The tray reads the process's record at every menu rebuild, on the main
// thread: with HOME set that read never asks the password database, a lookup
// that may wait for a directory server on the network.
TEST(HomeHubSettingsTest, TheProcessRecordIsReadWithoutThePasswordDatabaseWhenHomeIsSet) {
  TempDir dir;
  const char* old_home = std::getenv("HOME");
  const std::optional<std::string> saved_home = old_home ? std::optional<std::string>(old_home) : std::nullopt;
  ASSERT_EQ(::unsetenv("XDG_DATA_HOME"), 0);
  ASSERT_EQ(::setenv("HOME", dir.path().c_str(), 1), 0);
  dir.write(".local/share/velmor/home-hub-settings.json", "{\"homeHubEnabled\": true}");
  const long before = velmor::testing::password_database_lookups();
  EXPECT_EQ(HomeHubSettings::load(), HomeHubSettings{.homeHubEnabled = true});
  EXPECT_EQ(HomeHubSettings::load(), HomeHubSettings{.homeHubEnabled = true});
  EXPECT_EQ(velmor::testing::password_database_lookups(), before);
  saved_home ? ::setenv("HOME", saved_home->c_str(), 1) : ::unsetenv("HOME");
}

// The process's record is read on every use: an edit made outside the
// program is seen at the next load. A broken file warns once per process.
TEST(HomeHubSettingsTest, TheProcessRecordIsReadOnEveryUseAndWarnsOnce) {
  LogCapture log;
  TempDir dir;
  ASSERT_EQ(::setenv("XDG_DATA_HOME", dir.path().c_str(), 1), 0);
  dir.write("velmor/home-hub-settings.json", "{\"homeHubEnabled\": nul}");
  EXPECT_EQ(HomeHubSettings::load(), HomeHubSettings{});
  // Changed behind the process's back: seen at once.
  dir.write("velmor/home-hub-settings.json", "{\"homeHubEnabled\": true}");
  EXPECT_EQ(HomeHubSettings::load(), HomeHubSettings{.homeHubEnabled = true});
  dir.write("velmor/home-hub-settings.json", "{\"preventSleep\": true}");
  EXPECT_EQ(HomeHubSettings::load(), HomeHubSettings{.preventSleep = true});

  const HomeHubSettings saved{.launchAtLogin = true, .preventSleep = false, .homeHubEnabled = true};
  HomeHubSettings::save(saved);
  EXPECT_EQ(HomeHubSettings::load(), saved);
  // Broken again, and again after a save: no second warning.
  dir.write("velmor/home-hub-settings.json", "[]");
  EXPECT_EQ(HomeHubSettings::load(), HomeHubSettings{});
  EXPECT_EQ(HomeHubSettings::load(), HomeHubSettings{});
  EXPECT_EQ(log.lines().size(), 1u) << log.all();
  EXPECT_THAT(log.lines().front(), HasSubstr("Home Hub settings file corrupted, using defaults: "));
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace velmor::power
