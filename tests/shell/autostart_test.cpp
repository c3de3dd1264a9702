#include "shell/autostart.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace velmor::shell {
namespace {

namespace fs = std::filesystem;
using velmor::testing::TempDir;

TEST(AutostartTest, EntryHasTheEightLinesAndNoTrailingLineFeed) {
  EXPECT_EQ(autostart_entry_text("Velmor Desktop", "/opt/velmor/velmor-desktop"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Velmor Desktop\n"
            "Comment=Velmor Desktopstartup script\nExec=\"/opt/velmor/velmor-desktop\" \n"
            "StartupNotify=false\nTerminal=false");
}

TEST(AutostartTest, ExecValueEscapesBothLayers) {
  // Quoting first (\" \` \$ \\), then the file's string escapes double every
  // backslash; a % would start a field code.
  EXPECT_EQ(quote_exec_argument("/a b/q\"t`c$d\\e%f"), R"("/a b/q\\"t\\`c\\$d\\\\e%%f")");
}

TEST(AutostartTest, ProgramIsTheAppImageWhenThereIsOne) {
  EXPECT_EQ(autostart_program(std::string("/home/u/Velmor.AppImage"), "/tmp/.mount_x/usr/bin/velmor-desktop"),
            fs::path("/home/u/Velmor.AppImage"));
  EXPECT_EQ(autostart_program(std::nullopt, "/usr/bin/velmor-desktop"), fs::path("/usr/bin/velmor-desktop"));
  EXPECT_EQ(autostart_program(std::string(), "/usr/bin/velmor-desktop"), fs::path("/usr/bin/velmor-desktop"));
}

// The entry as a desktop environment reads it: the launcher must run the very
// program, whatever its path holds.
TEST(AutostartTest, AwkwardProgramPathsStillStart) {
  const std::string names[] = {
      "My Apps/velmor desktop",  "quote\"d/run", "dollar$HOME/`id`", "back\\slash/run",
      "semi;colon&amp/run",      "tab\tname/run",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    TempDir dir;
    const fs::path program = dir / name;
    const fs::path marker = dir / "started";
    fs::create_directories(program.parent_path());
    {
      std::ofstream script(program);
      // Written aside and renamed, so the file is whole once it exists.
      script << "#!/bin/sh\necho \"$#\" > '" << marker.string() << ".tmp' && mv '" << marker.string() << ".tmp' '"
             << marker.string() << "'\n";
    }
    fs::permissions(program, fs::perms::owner_all);

    const LaunchAtLogin login(dir / "home", "Velmor Desktop", program);
    fs::create_directories(dir / "home" / ".config");
    ASSERT_TRUE(login.enable()) << login.enable().error().text();

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(login.entry_path().c_str());
    ASSERT_NE(info, nullptr);
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    ASSERT_TRUE(launched) << (error ? error->message : "");
    g_object_unref(info);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(marker));
    // Started with no arguments: nothing of the path was split off.
    std::ifstream in(marker);
    std::string count;
    std::getline(in, count);
    EXPECT_EQ(count, "0");
  }
}

TEST(AutostartTest, EnableQueryAndDisableTrackTheEntryFile) {
  TempDir dir;
  fs::create_directories(dir / "home" / ".config");
  const LaunchAtLogin login(dir / "home", "Velmor Desktop", "/usr/bin/velmor-desktop");
  EXPECT_EQ(login.entry_path(), dir / "home" / ".config" / "autostart" / "Velmor Desktop.desktop");

  EXPECT_EQ(login.is_enabled(), Result<bool>(false));
  ASSERT_TRUE(login.disable());  // nothing to remove is fine
  ASSERT_TRUE(login.enable());
  EXPECT_EQ(login.is_enabled(), Result<bool>(true));
  // Enabling again truncates rather than appends.
  {
    std::ofstream(login.entry_path(), std::ios::app) << "\nstale=1\n";
  }
  ASSERT_TRUE(login.enable());
  EXPECT_EQ(dir.read("home/.config/autostart/Velmor Desktop.desktop"),
            autostart_entry_text("Velmor Desktop", "/usr/bin/velmor-desktop"));
  ASSERT_TRUE(login.disable());
  EXPECT_EQ(login.is_enabled(), Result<bool>(false));
}

TEST(AutostartTest, FailuresCarryATextAndChangeNothing) {
  TempDir dir;
  // No ~/.config: only the autostart directory itself is ever created.
  const LaunchAtLogin without_config(dir / "home", "Velmor Desktop", "/usr/bin/velmor-desktop");
  auto enabled = without_config.enable();
  ASSERT_FALSE(enabled);
  EXPECT_FALSE(enabled.error().text().empty());
  EXPECT_FALSE(fs::exists(dir / "home"));

  // A directory in the entry's place can be neither written nor removed.
  fs::create_directories(dir / "h2" / ".config" / "autostart" / "Velmor Desktop.desktop" / "inside");
  const LaunchAtLogin blocked(dir / "h2", "Velmor Desktop", "/usr/bin/velmor-desktop");
  EXPECT_FALSE(blocked.enable());
  EXPECT_FALSE(blocked.disable());
  EXPECT_TRUE(fs::exists(dir / "h2" / ".config" / "autostart" / "Velmor Desktop.desktop" / "inside"));
}

}  // namespace
}  // namespace velmor::shell
