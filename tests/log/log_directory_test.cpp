// Where the log lives, and the fallbacks when there is no user data directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "log/log_directory.hpp"
#include "support/log_capture.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;

// One set of lookup inputs, the directory it should pick, and whether picking it should log an
// error.
struct Case {
  std::string name;
  LogDirectoryInputs inputs;
  fs::path expected;
  bool logs_error;
};

TEST(LogDirectory, ChoosesDataDirectoryThenFallbacks) {
  // An absolute XDG_DATA_HOME wins, and a relative or empty one is ignored in favour of
  // home/.local/share. Without either, the current directory is used and then the
  // temporary-directory value, each with velmor appended, and each of these last two logs an
  // error.
  const std::vector<Case> cases = {
      {"absolute XDG_DATA_HOME", {"/data/xdg", fs::path("/home/u"), fs::path("/cwd"), "/tmp"}, "/data/xdg/velmor",
       false},
      {"relative XDG_DATA_HOME is ignored", {"rel/data", fs::path("/home/u"), fs::path("/cwd"), "/tmp"},
       "/home/u/.local/share/velmor", false},
      {"empty XDG_DATA_HOME is ignored", {"", fs::path("/home/u"), fs::path("/cwd"), "/tmp"},
       "/home/u/.local/share/velmor", false},
      {"home only", {std::nullopt, fs::path("/home/u"), fs::path("/cwd"), "/tmp"}, "/home/u/.local/share/velmor",
       false},
      {"no data directory: current directory", {std::nullopt, std::nullopt, fs::path("/cwd"), "/tmp"}, "/cwd/velmor",
       true},
      {"relative XDG and no home: current directory", {"rel", std::nullopt, fs::path("/cwd"), "/tmp"}, "/cwd/velmor",
       true},
      {"nothing else: temporary directory", {std::nullopt, std::nullopt, std::nullopt, "/var/tmp"},
       "/var/tmp/velmor", true},
  };
  for (const auto& c : cases) {
    // A fresh capture per case means only this call's output is counted. The default filter keeps
    // velmor_lib targets at ERROR, so the expected error line is captured.
    testing::LogCapture logs(log::Filter::kDefault);
    EXPECT_EQ(log_directory(c.inputs), c.expected) << c.name;
    const auto lines = logs.lines();
    if (c.logs_error) {
      // Exactly one error line is expected: the fallback must report itself once, not once per
      // step it tries.
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_THAT(lines[0], ::testing::HasSubstr(" ERROR velmor_lib::log_rotation: User data directory is "
                                                 "unavailable"));
    } else {
      EXPECT_TRUE(lines.empty()) << c.name;
    }
  }
}

TEST(LogDirectory, ReadsTheProcessEnvironment) {
  // The overload without arguments reads the real environment, so the old value is saved first.
  // EXPECT_EQ does not abort the test, so the restore below still runs when the check fails.
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_DATA_HOME", "/somewhere/data", 1);
  EXPECT_EQ(log_directory(), fs::path("/somewhere/data/velmor"));
  if (old) {
    ::setenv("XDG_DATA_HOME", old->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace velmor
