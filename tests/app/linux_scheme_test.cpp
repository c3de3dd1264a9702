// The AppImage desktop entry: its exact text, paths that launchers must still
// hand over as one argument, and registration with stand-in desktop tools.
#include <gtest/gtest.h>

#include <map>

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>

#include "app/linux_scheme.hpp"
#include "support/password_lookups.hpp"
#include "support/temp_dir.hpp"

namespace velmor::linux_scheme {
namespace {

namespace fs = std::filesystem;
using velmor::testing::TempDir;

// Builds the entry for `path` and, when that fails, records a test failure with the error text and
// returns an empty string, so the comparison that follows fails in view rather than the test
// stopping.
std::string entry(std::string_view path) {
  auto text = build_desktop_entry(path);
  EXPECT_TRUE(text.has_value()) << text.error().text();
  return text.value_or("");
}

// What a launcher does with the entry: read Exec as a key-file string, expand
// the field code for `url` as the desktop-entry rules say, split it like a
// shell. Empty when the entry does not parse cleanly.
std::vector<std::string> launched_argv(const std::string& text, const std::string& url) {
  // Each GLib call below runs only if the one before it succeeded, so the first error is the only
  // one set; it is reported at the end, and `out` then holds no arguments.
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  std::vector<std::string> out;
  if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
    if (exec != nullptr && error == nullptr) {
      gint argc = 0;
      gchar** argv = nullptr;
      if (g_shell_parse_argv(exec, &argc, &argv, &error)) {
        for (gint i = 0; i < argc; ++i) {
          std::string arg = argv[i];
          std::string expanded;
          // Field codes are expanded after the shell split: "%u" becomes the URL, "%%" one
          // percent, and any other code such as "%f" is dropped. A path with "100% sure %u"
          // therefore comes back whole only if the entry wrote each of its percents as "%%".
          for (std::size_t k = 0; k < arg.size(); ++k) {
            if (arg[k] == '%' && k + 1 < arg.size()) {
              expanded += arg[k + 1] == 'u' ? url : arg[k + 1] == '%' ? "%" : "";
              ++k;
            } else {
              expanded += arg[k];
            }
          }
          out.push_back(expanded);
        }
        g_strfreev(argv);
      }
    }
    // g_free ignores null, so this also runs when Exec was missing.
    g_free(exec);
  }
  // Any failure to load the text, read Exec or split it becomes a test failure here.
  if (error != nullptr) ADD_FAILURE() << error->message;
  g_clear_error(&error);
  g_key_file_free(file);
  return out;
}

// Exec quotes the path and hands over the link through %u; the other ten lines do not depend on
// the path.
TEST(DesktopEntry, HasTheElevenLines) {
  EXPECT_EQ(entry("/home/u/Apps/Velmor.AppImage"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Velmor\n"
            "Comment=AI-powered context management (AppImage)\n"
            "Exec=\"/home/u/Apps/Velmor.AppImage\" %u\n"
            "Icon=velmor-desktop\n"
            "Terminal=false\n"
            "Categories=Network;Office;Utility;\n"
            "MimeType=x-scheme-handler/velmor;\n"
            "StartupNotify=true\n"
            "NoDisplay=false\n");
}

// Every path must come back unchanged as the first argument, with the link as the only other one.
TEST(DesktopEntry, AwkwardPathsReachTheLauncherAsOneArgument) {
  const std::vector<std::string> paths = {
      "/home/u/My Apps/Velmor.AppImage",
      "/tmp/a b\"c$d.AppImage",
      "/tmp/back\\slash`tick`.AppImage",
      "/tmp/ends-with-backslash\\",
      // A backslash right before a quote must not end the argument early.
      "/tmp/x\\\" --evil \\\"y.AppImage",
      "/tmp/100% sure %u %f.AppImage",
      "/tmp/semi;colon=equals#hash.AppImage",
      "/tmp/\xC3\xA9t\xC3\xA9.AppImage",
  };
  // The same link is used each time, so any split or expansion that goes wrong shows as an extra,
  // missing or changed argument.
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(launched_argv(entry(path), "velmor://hub/install/a"),
              (std::vector<std::string>{path, "velmor://hub/install/a"}));
  }
}

// Inside the quoted Exec a quote or dollar gets one backslash, and key-file string escaping
// doubles that backslash, so the file holds two before each; the blank needs nothing inside the
// quotes.
TEST(DesktopEntry, QuotesAndDollarsAreEscapedAndBlanksStay) {
  const std::string text = entry("/tmp/a b\"c$d");
  EXPECT_NE(text.find("Exec=\"/tmp/a b\\\\\"c\\\\$d\" %u\n"), std::string::npos) << text;
}

// The byte 0xFF is not valid UTF-8 and is written as U+FFFD, the three bytes EF BF BD.
TEST(DesktopEntry, InvalidUtf8BecomesTheReplacementCharacter) {
  EXPECT_NE(entry("/tmp/bad\xFF.AppImage").find("Exec=\"/tmp/bad\xEF\xBF\xBD.AppImage\" %u\n"), std::string::npos);
}

// A newline or carriage return would end the Exec line and could start a key of its own, so
// building refuses the path outright.
TEST(DesktopEntry, ALineBreakCannotBeEmbedded) {
  for (const char* path : {"/tmp/a\nExec=evil", "/tmp/a\rb"}) {
    auto text = build_desktop_entry(path);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().text(), "the AppImage path holds a line break and cannot be put in a desktop entry");
  }
}

// Stand-ins for xdg-mime and update-desktop-database that record their
// arguments, first on PATH for the test.
class FakeDesktopTools {
 public:
  FakeDesktopTools() {
    for (const char* tool : {"xdg-mime", "update-desktop-database"}) {
      const fs::path script = dir_.write(std::string("bin/") + tool,
                                         "#!/bin/sh\nprintf '%s' \"$(basename \"$0\")\" >> \"$(dirname \"$0\")/../calls\"\n"
                                         "for a in \"$@\"; do printf ' [%s]' \"$a\" >> \"$(dirname \"$0\")/../calls\"; done\n"
                                         "echo >> \"$(dirname \"$0\")/../calls\"\nexit 3\n");
      // owner_all includes the execute bit, which the shell needs to run the script from PATH.
      fs::permissions(script, fs::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
  }
  ~FakeDesktopTools() { ::setenv("PATH", saved_path_.c_str(), 1); }
  std::string calls() const { return fs::exists(dir_ / "calls") ? dir_.read("calls") : ""; }

 private:
  TempDir dir_;
  std::string saved_path_;
};

// The per-user data directory follows the rule of the logs and the data: an
// unset or empty HOME falls back to the password database's home.
TEST(SchemeHost, UsesTheHomeRuleOfTheLogsAndTheData) {
  using Env = std::map<std::string, std::string, std::less<>>;
  // `env` stands in for the environment, `account_home` for the password database's answer, and
  // `data_dir` for the directory expected.
  struct Case {
    const char* what;
    Env env;
    std::optional<std::filesystem::path> account_home;
    std::optional<std::filesystem::path> data_dir;
  } cases[] = {
      {"XDG_DATA_HOME", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}}, "/p", "/x/data"},
      {"relative XDG_DATA_HOME", {{"XDG_DATA_HOME", "x/data"}, {"HOME", "/h"}}, "/p", "/h/.local/share"},
      {"HOME", {{"HOME", "/h"}}, "/p", "/h/.local/share"},
      {"HOME unset", {}, "/p", "/p/.local/share"},
      {"HOME empty", {{"HOME", ""}}, "/p", "/p/.local/share"},
      {"no home anywhere", {}, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    // APPIMAGE is set in every case, so the AppImage path is checked apart from the home rule.
    c.env["APPIMAGE"] = "/apps/V.AppImage";
    const auto host = scheme_host(
        [&c](std::string_view name) -> std::optional<std::string> {
          auto it = c.env.find(name);
          return it == c.env.end() ? std::nullopt : std::optional(it->second);
        },
        c.account_home);
    EXPECT_EQ(host.user_data_dir, c.data_dir) << c.what;
    EXPECT_EQ(host.appimage, "/apps/V.AppImage") << c.what;
  }
}

// This process's host goes by the same lazy rule: the password database is
// asked only when HOME and XDG_DATA_HOME name no directory.
TEST(SchemeHost, ThisProcessAsksThePasswordDatabaseOnlyWithoutADirectoryInTheEnvironment) {
  using velmor::testing::password_database_lookups;
  // The three variables are saved here and put back at the end, so later tests see the environment
  // as it was before.
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "APPIMAGE"}) {
    const char* value = std::getenv(name);
    saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
  }
  ::setenv("APPIMAGE", "/apps/V.AppImage", 1);
  ::unsetenv("XDG_DATA_HOME");

  ::setenv("HOME", "/h", 1);
  // With HOME set, the password database must not be asked at all.
  long before = password_database_lookups();
  SchemeHost host = current_scheme_host();
  EXPECT_EQ(password_database_lookups(), before);
  EXPECT_EQ(host.user_data_dir, std::filesystem::path("/h/.local/share"));
  EXPECT_EQ(host.appimage, "/apps/V.AppImage");

  ::unsetenv("HOME");
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  before = password_database_lookups();
  // A directory in XDG_DATA_HOME is used as it stands, without asking the password database.
  EXPECT_EQ(current_scheme_host().user_data_dir, std::filesystem::path("/x/data"));
  EXPECT_EQ(password_database_lookups(), before);

  ::unsetenv("XDG_DATA_HOME");
  before = password_database_lookups();
  (void)current_scheme_host();
  // With neither variable set, the password database is asked exactly once.
  EXPECT_EQ(password_database_lookups(), before + 1);

  for (const auto& s : saved) s.value ? ::setenv(s.name, s.value->c_str(), 1) : ::unsetenv(s.name);
}

TEST(RegisterScheme, NotAnAppImageTouchesNothing) {
  FakeDesktopTools tools;
  TempDir data;
  // The first host has no AppImage path, the second no data directory; either one alone means not
  // an AppImage.
  for (const SchemeHost& host : {SchemeHost{std::nullopt, data.path()}, SchemeHost{"/tmp/V.AppImage", std::nullopt}}) {
    auto outcome = register_velmor_scheme_if_appimage(host);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, RegistrationOutcome::NotAnAppImage);
  }
  // Nothing is created under the data directory, and no tool is run.
  EXPECT_TRUE(fs::is_empty(data.path()));
  EXPECT_EQ(tools.calls(), "");
}

TEST(RegisterScheme, WritesOnceThenFindsItCurrentAndAlwaysRegisters) {
  FakeDesktopTools tools;
  TempDir data;
  const fs::path target = data / "applications" / "velmor-appimage.desktop";
  // Every call runs both tools: xdg-mime sets the handler for the scheme, and
  // update-desktop-database refreshes the applications directory.
  const std::string calls_once = "xdg-mime [default] [velmor-appimage.desktop] [x-scheme-handler/velmor]\n"
                                 "update-desktop-database [" + (data / "applications").string() + "]\n";

  auto first = register_velmor_scheme_if_appimage({"/opt/Velmor.AppImage", data.path()});
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(debug(*first), "Written");
  EXPECT_EQ(data.read("applications/velmor-appimage.desktop"), entry("/opt/Velmor.AppImage"));
  EXPECT_EQ(tools.calls(), calls_once);

  auto second = register_velmor_scheme_if_appimage({"/opt/Velmor.AppImage", data.path()});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(debug(*second), "AlreadyCurrent");
  // An entry that is already current is not written again, but both tools still run a second time.
  EXPECT_EQ(tools.calls(), calls_once + calls_once);

  // The AppImage moved; then a user edited the entry by hand.
  auto moved = register_velmor_scheme_if_appimage({"/home/u/Velmor.AppImage", data.path()});
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, RegistrationOutcome::Written);
  EXPECT_EQ(data.read("applications/velmor-appimage.desktop"), entry("/home/u/Velmor.AppImage"));
  // One added line makes the file differ from the entry it should hold, so the next call writes it
  // whole again.
  data.write("applications/velmor-appimage.desktop", entry("/home/u/Velmor.AppImage") + "X-Edited=true\n");
  auto edited = register_velmor_scheme_if_appimage({"/home/u/Velmor.AppImage", data.path()});
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(*edited, RegistrationOutcome::Written);
  EXPECT_EQ(data.read("applications/velmor-appimage.desktop"), entry("/home/u/Velmor.AppImage"));
}

// A stale entry is replaced whole, not rewritten in place: a second name for
// the old file still reads the old entry, so a start-up ended midway leaves
// either entry complete.
TEST(RegisterScheme, AStaleEntryIsReplacedNotRewrittenInPlace) {
  FakeDesktopTools tools;
  TempDir data;
  const std::string stale = entry("/old/Velmor.AppImage");
  data.write("applications/velmor-appimage.desktop", stale);
  // The hard link shares the old file's data. If the entry were rewritten in place, the witness
  // would read the new text too; a replaced file leaves it with the old one.
  fs::create_hard_link(data / "applications" / "velmor-appimage.desktop", data / "witness");

  auto outcome = register_velmor_scheme_if_appimage({"/opt/Velmor.AppImage", data.path()});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
  EXPECT_EQ(*outcome, RegistrationOutcome::Written);
  EXPECT_EQ(data.read("applications/velmor-appimage.desktop"), entry("/opt/Velmor.AppImage"));
  EXPECT_EQ(data.read("witness"), stale);
  // Only the desktop file remains in the directory, so the temporary used for the replacement is
  // gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "applications"), fs::directory_iterator()), 1);  // no temporary left
}

TEST(RegisterScheme, MissingToolsDoNotMatter) {
  TempDir empty_bin;
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", empty_bin.path().c_str(), 1);
  TempDir data;
  auto outcome = register_velmor_scheme_if_appimage({"/opt/Velmor.AppImage", data.path()});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(outcome.has_value());
  // The entry is still written and reported as Written when neither tool runs.
  EXPECT_EQ(*outcome, RegistrationOutcome::Written);
}

TEST(RegisterScheme, FailuresWriteNothingAndRunNothing) {
  FakeDesktopTools tools;
  TempDir data;
  // A path that cannot be embedded.
  auto unsafe = register_velmor_scheme_if_appimage({"/tmp/a\nb.AppImage", data.path()});
  ASSERT_FALSE(unsafe.has_value());
  // A path that cannot be embedded fails before anything is made on disk.
  EXPECT_FALSE(fs::exists(data / "applications"));

  // "applications" is a file: the directory cannot be made.
  data.write("applications", "");
  auto blocked = register_velmor_scheme_if_appimage({"/opt/Velmor.AppImage", data.path()});
  ASSERT_FALSE(blocked.has_value());
  // The error text carries the operating system's error, in the form "(os error N)".
  EXPECT_NE(blocked.error().text().find("(os error "), std::string::npos) << blocked.error().text();

  // The entry itself cannot be written (a directory in its place).
  TempDir other;
  // A directory in the entry's place means the entry cannot be written.
  fs::create_directories(other / "applications" / "velmor-appimage.desktop");
  auto unwritable = register_velmor_scheme_if_appimage({"/opt/Velmor.AppImage", other.path()});
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(tools.calls(), "");
}

}  // namespace
}  // namespace velmor::linux_scheme
