#include "shell/opener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/signal_mask.hpp"
#include "support/temp_dir.hpp"

namespace velmor::shell {
namespace {

namespace fs = std::filesystem;
using velmor::testing::TempDir;

// Waits for the handler to write `path`. The bound is generous: starting a
// Python interpreter takes seconds on a busy machine.
std::string wait_for_file(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Registers a handler for a scheme of its own in fresh desktop directories,
// opens a link of that scheme with termination signals blocked, and writes
// what the handler saw (its blocked signals and its argument) to standard
// error between <seen> and </seen>; exits with 0 when the launch succeeded.
[[noreturn]] void open_with_a_test_handler() {
  bool launched = false;
  std::string seen_text;
  {
    TempDir dir;
    const fs::path seen = dir / "seen";
    dir.write("data/applications/velmor-opener-test.desktop",
              "[Desktop Entry]\nType=Application\nName=Opener test\nMimeType=x-scheme-handler/velmor-opener-test;\n"
              // Not a shell: some shells clear the mask themselves.
              "Exec=python3 -c \"import sys, os; s = [l for l in open('/proc/self/status') if l.startswith('SigBlk')]; "
              "open(sys.argv[1] + '.tmp', 'w').write(s[0] + sys.argv[2] + '\\\\n'); "
              "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\" " +
                  seen.string() + " %u\n");
    dir.write("config/mimeapps.list",
              "[Default Applications]\nx-scheme-handler/velmor-opener-test=velmor-opener-test.desktop\n");
    // Before GIO reads the desktop's files for the first time in this process.
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
    block_termination_signals();

    const auto opened = launch_default_handler("velmor-opener-test://open/this?x=1");
    launched = opened.has_value();
    seen_text = launched ? wait_for_file(seen) : "the launch failed: " + opened.error().text();
  }
  std::fputs(("<seen>" + seen_text + "</seen>").c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(launched ? 0 : 1);
}

// The host blocks the termination signals in all its threads; the program a
// link opens in must not inherit that, or it could never be ended with them.
//
// GLib reads XDG_DATA_HOME and the other directories once per process and
// keeps them, and GIO its desktop files with them: once any earlier test of
// this program has made GIO look, the handler above would not be found. The
// launch therefore runs in a fresh run of this program (a death test of the
// "threadsafe" style executes it anew), whatever ran before here.
TEST(OpenerTest, TheHandlerStartsWithAClearSignalMaskAndGetsTheUri) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(open_with_a_test_handler(), ::testing::ExitedWithCode(0),
              ::testing::HasSubstr("<seen>SigBlk:\t0000000000000000\nvelmor-opener-test://open/this?x=1\n</seen>"));
}

TEST(OpenerTest, AUriWithoutHandlerIsAnError) {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
  EXPECT_FALSE(launch_default_handler("velmor-nobody-handles-this://x"));
}

}  // namespace
}  // namespace velmor::shell
