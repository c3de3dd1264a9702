/*
 * Checks how SidepanelState reads, clamps, writes and updates sidepanel-state.json under a data
 * root. A table of file texts drives load through one parameterised test. Each case names the
 * record it expects and the parser error, if any, that must follow the corrupted-file prefix in a
 * single WARN. Further tests cover a missing root, unreadable paths, the 65536-byte bound, save's
 * exact text, clamping, directory creation and failure logs, and update_state's read-change-write,
 * which must keep concurrent edits and write only when asked.
 */
#include "window/sidepanel_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace velmor::window {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using velmor::testing::LogCapture;
using velmor::testing::TempDir;

// Prefix of the WARN for a file that was read but could not be parsed; tests count on it to tell
// those warnings apart from any other log line.
constexpr std::string_view kCorrupted = "Sidepanel state file corrupted, using defaults: ";

// Builds a default record and applies one edit, so a case that differs from the defaults in one or
// two fields names only those fields.
SidepanelState with(const std::function<void(SidepanelState&)>& change) {
  SidepanelState state;
  change(state);
  return state;
}

// A complete record in the file's object form; `tail` lands before the
// closing brace.
std::string record(std::string_view mode, std::string_view x, std::string_view width, std::string_view height,
                   std::string_view docked, std::string_view tail = "") {
  // Doubled braces are literal braces in fmt. y is fixed at 100 and alwaysOnTop at true, so with
  // mode "dockedRight", x 100 and sizes 420, 700, 420 the record equals the defaults, since a
  // missing alwaysOnBottom or pushEnabled reads false.
  return fmt::format(
      R"({{"mode": {}, "x": {}, "y": 100, "width": {}, "height": {}, "dockedWidth": {}, "alwaysOnTop": true{}}})", mode,
      x, width, height, docked, tail);
}

// One row of the load table: the file's exact bytes and the record load must return for them.
struct LoadCase {
  std::string name;
  std::string file;
  SidepanelState expected;
  std::string warning;  // the parser's error after kCorrupted; empty: no WARN
};
// Test names and failure messages show the case by its name.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadTable : public ::testing::TestWithParam<LoadCase> {};

// Writes the case's text as the state file, loads it, and checks the record and the log: no line
// at all when no warning is expected, otherwise exactly one corrupted-file WARN with the module
// target, the full file path and the parser's message.
TEST_P(LoadTable, ReadsClampsOrFallsBack) {
  const LoadCase& c = GetParam();
  TempDir tmp;
  tmp.write("sidepanel-state.json", c.file);
  LogCapture logs;

  EXPECT_EQ(SidepanelState::load(tmp.path()), c.expected);

  // Taken before the branch but only read when a warning is expected; the no-warning case checks
  // every captured line instead, so any stray log fails it.
  const auto warnings = logs.matching(kCorrupted);
  if (c.warning.empty()) {
    EXPECT_THAT(logs.lines(), IsEmpty());
  } else {
    // ASSERT rather than EXPECT stops the test before warnings[0] is read from an empty list, and
    // prints every captured line to show what was logged instead.
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(logs.lines());
    EXPECT_THAT(warnings[0], HasSubstr(" WARN velmor_lib::window: " + std::string(kCorrupted) +
                                       (tmp / "sidepanel-state.json").string() + ": " + c.warning + "\n"));
  }
}

// A default-constructed record, spelled out in NoFileGivesTheDefaultsSilently: dockedRight, x and
// y 100, 420 by 700, docked width 420, only alwaysOnTop set.
const SidepanelState kDefaults;

// The name generator makes each case's name the test name, so names must be unique and valid test
// identifiers. The clamp rows show the bounds: a width below 320, a height below 400 and a
// negative docked width go back to their defaults, sizes above 3000 become 3000, and x at -15000
// goes back to 100 while -14999.5 is kept.
INSTANTIATE_TEST_SUITE_P(
    SidepanelState, LoadTable,
    ::testing::Values(
        LoadCase{"AllFieldsRead",
                 R"({"mode":"floating","x":-14999.5,"y":12,"width":320,"height":400,"dockedWidth":3000,)"
                 R"("alwaysOnTop":false,"alwaysOnBottom":true,"pushEnabled":true})",
                 SidepanelState{SidepanelMode::floating, -14999.5, 12, 320, 400, 3000, false, true, true}, ""},
        LoadCase{"Width319GoesBackToTheDefault", record(R"("dockedLeft")", "100", "319", "700", "420"),
                 with([](auto& s) { s.mode = SidepanelMode::dockedLeft; }), ""},
        LoadCase{"SizesAboveTheMaximumAreCut", record(R"("dockedRight")", "100", "3000.5", "3001", "99999"),
                 with([](auto& s) { s.width = s.height = s.docked_width = 3000; }), ""},
        LoadCase{"TooSmallSizesGoBackToTheirDefaults", record(R"("dockedRight")", "100", "0", "399.9", "-1"),
                 kDefaults, ""},
        LoadCase{"XAtTheSentinelIsReset", record(R"("dockedRight")", "-15000", "420", "700", "420"), kDefaults, ""},
        LoadCase{"MissingOptionalFlagsReadFalse",
                 R"({"mode":"dockedRight","x":1,"y":2,"width":500,"height":600,"dockedWidth":400,"alwaysOnTop":false})",
                 SidepanelState{SidepanelMode::dockedRight, 1, 2, 500, 600, 400, false, false, false}, ""},
        LoadCase{"UnknownKeysAreSkippedEvenTwice",
                 record(R"("dockedRight")", "100", "420", "700", "420", R"(, "extra": [1, {"a": 2}], "extra": null)"),
                 kDefaults, ""},
        LoadCase{"ModeAsOneKeyObject", record(R"({"dockedLeft": null})", "100", "420", "700", "420"),
                 with([](auto& s) { s.mode = SidepanelMode::dockedLeft; }), ""},
        LoadCase{"ArrayFormWithSevenElements", R"(["floating", 5, 6, 500, 600, 450, false])",
                 SidepanelState{SidepanelMode::floating, 5, 6, 500, 600, 450, false, false, false}, ""},
        LoadCase{"ArrayFormWithNineElements", R"([{"floating": null}, 5, 6, 500, 600, 450, false, true, true])",
                 SidepanelState{SidepanelMode::floating, 5, 6, 500, 600, 450, false, true, true}, ""},
        LoadCase{"SurroundingWhiteSpaceIsFine", "\n\t " + record(R"("dockedRight")", "100", "420", "700", "420") + "\n ",
                 kDefaults, ""},
        LoadCase{"NotUtf8", record("\"floating\"", "100", "420", "700", "420\xff"), kDefaults, "not valid UTF-8"},
        LoadCase{"ByteOrderMark", "\xEF\xBB\xBF" + record("\"floating\"", "100", "420", "700", "420"), kDefaults,
                 "starts with a byte order mark"},
        LoadCase{"Truncated", record("\"floating\"", "100", "420", "700", "420").substr(0, 40), kDefaults,
                 "syntax error at byte 40: expected a string as object key"},
        // As deep as fits the size limit (a million levels is refused for its size).
        LoadCase{"NestedThirtyThousandDeep", std::string(30'000, '[') + std::string(30'000, ']'), kDefaults,
                 "syntax error at byte 256: nesting deeper than 256 levels"},
        LoadCase{"MissingDockedWidth",
                 R"({"mode":"floating","x":1,"y":2,"width":500,"height":600,"alwaysOnTop":false})", kDefaults,
                 "missing field `dockedWidth`"},
        LoadCase{"FirstMissingFieldInFieldOrder", R"({"alwaysOnTop":true,"width":500})", kDefaults,
                 "missing field `mode`"},
        LoadCase{"DuplicateField", record(R"("floating")", "1", "420", "700", "420", R"(, "x": 2)"), kDefaults,
                 "duplicate field `x`"},
        LoadCase{"UnknownModeText", record(R"("docked")", "100", "420", "700", "420"), kDefaults,
                 "unknown variant `docked`, expected one of `floating`, `dockedLeft`, `dockedRight`"},
        LoadCase{"ModeIsCaseSensitive", record(R"("DockedLeft")", "100", "420", "700", "420"), kDefaults,
                 "unknown variant `DockedLeft`, expected one of `floating`, `dockedLeft`, `dockedRight`"},
        LoadCase{"OneKeyModeNeedsNull", record(R"({"dockedLeft": 1})", "100", "420", "700", "420"), kDefaults,
                 "invalid type for field `mode`: expected null as the value of the mode's key, found unsigned integer"},
        LoadCase{"NumberAsText", record(R"("floating")", R"("100")", "420", "700", "420"), kDefaults,
                 "invalid type for field `x`: expected a number, found string"},
        LoadCase{"NullFlag", record(R"("floating")", "1", "420", "700", "420", R"(, "pushEnabled": null)"), kDefaults,
                 "invalid type for field `pushEnabled`: expected a boolean, found null"},
        LoadCase{"ArrayTooShort", R"(["floating", 5, 6, 500, 600, 450])", kDefaults,
                 "invalid length 6, expected an array of 7 to 9 elements"},
        LoadCase{"ArrayTooLong", R"(["floating", 5, 6, 500, 600, 450, true, true, true, true])", kDefaults,
                 "invalid length 10, expected an array of 7 to 9 elements"},
        LoadCase{"NeitherObjectNorArray", R"("dockedRight")", kDefaults,
                 "invalid type: expected an object or an array, found string"}),
    [](const auto& info) { return info.param.name; });

// A data root that does not exist is the first-run case: load returns the defaults and logs
// nothing.
TEST(SidepanelStateLoad, NoFileGivesTheDefaultsSilently) {
  TempDir tmp;
  LogCapture logs;
  const SidepanelState state = SidepanelState::load(tmp / "missing-root");
  EXPECT_EQ(state, (SidepanelState{SidepanelMode::dockedRight, 100, 100, 420, 700, 420, true, false, false}));
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST(SidepanelStateLoad, BrokenTextWarnsWithTheParserError) {
  // Trailing text, a truncated file, an empty one and a number beyond any
  // double are all errors, logged with the parser's own text.
  for (const std::string& text : {record(R"("floating")", "1", "420", "700", "420") + " x", std::string("{\"mode\":"),
                                  std::string(""), record(R"("floating")", "1e400", "420", "700", "420")}) {
    TempDir tmp;
    tmp.write("sidepanel-state.json", text);
    LogCapture logs;
    EXPECT_EQ(SidepanelState::load(tmp.path()), kDefaults) << text;
    EXPECT_EQ(logs.matching(kCorrupted).size(), 1u) << text;
  }
}

TEST(SidepanelStateLoad, FilesThatCannotBeReadWarnOnceAndGiveTheDefaults) {
  // None of these may throw or block: each is one WARN naming the file and
  // why, then the defaults.
  struct Case {
    std::string name;
    std::function<void(const fs::path& file)> make;
    std::string reason;
  };
  // Each case builds something at the file's path that load cannot read; the reason is the text
  // expected after the path, with errno messages followed by their number as "(os error N)".
  const std::vector<Case> cases = {
      {"a directory", [](const fs::path& file) { fs::create_directories(file / "inside"); },
       "Is a directory (os error 21)"},
      {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
      {"no permission",
       [](const fs::path& file) {
         std::ofstream(file) << "{}";
         fs::permissions(file, fs::perms::none);
       },
       "Permission denied (os error 13)"},
      {"huge", [](const fs::path& file) { std::ofstream(file) << std::string(1'000'000, '[') << std::string(1'000'000, ']'); },
       "2000000 bytes, more than the 65536 a state file can have"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path file = tmp / "sidepanel-state.json";
    c.make(file);
    // When access still reports the file readable, the permission reason cannot occur, so that
    // case is skipped instead of failed.
    if (c.name == "no permission" && ::access(file.c_str(), R_OK) == 0) continue;  // root reads anything
    LogCapture logs;
    EXPECT_EQ(SidepanelState::load(tmp.path()), kDefaults) << c.name;
    // ElementsAre with a single matcher demands exactly one captured line, so the unreadable WARN
    // must be the only thing logged.
    EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr(" WARN velmor_lib::window: Sidepanel state file unreadable, "
                                                    "using defaults: " + file.string() + ": " + c.reason + "\n")))
        << c.name;
  }
}

// The bound is 64 KiB exactly: a record padded to 65536 bytes is read, one
// byte more is not.
TEST(SidepanelStateLoad, AFileOfSixtyFourKibibytesIsReadAndOneByteMoreIsNot) {
  // The reference record has x 321 and mode floating, so it differs from the defaults; getting it
  // back from the padded file then proves the file was parsed rather than replaced by the
  // fallback.
  const std::string text = record(R"("floating")", "321", "420", "700", "420");
  TempDir plain;
  plain.write("sidepanel-state.json", text);
  const SidepanelState stored = SidepanelState::load(plain.path());
  ASSERT_NE(stored, kDefaults);
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    SCOPED_TRACE(size);
    TempDir tmp;
    // White space before the record: still one valid JSON document.
    const fs::path file = tmp.write("sidepanel-state.json", std::string(size - text.size(), ' ') + text);
    // The padding is the size minus the record's length in spaces, so a record of L bytes gets
    // 65536 - L of them; the ASSERT guards that arithmetic.
    ASSERT_EQ(fs::file_size(file), size);
    LogCapture logs;
    // At the bound the record is read unchanged and silently; one byte over, load falls back with
    // the unreadable WARN naming the actual size.
    if (size == 65536) {
      EXPECT_EQ(SidepanelState::load(tmp.path()), stored);
      EXPECT_THAT(logs.lines(), IsEmpty());
    } else {
      EXPECT_EQ(SidepanelState::load(tmp.path()), kDefaults);
      EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr("Sidepanel state file unreadable, using defaults: " +
                                                      file.string() +
                                                      ": 65537 bytes, more than the 65536 a state file can have\n")));
    }
  }
}

// save writes two-space-indented JSON with the nine keys in field order, no trailing newline, and
// every number as a double with a decimal point, so -3 becomes -3.0 and 320 becomes 320.0.
TEST(SidepanelStateSave, WritesTheNineKeysInOrderAsFloats) {
  TempDir tmp;
  SidepanelState::save(tmp.path(), SidepanelState{SidepanelMode::floating, 12.5, -3, 320, 3000, 421.25, false, true, true});
  EXPECT_EQ(tmp.read("sidepanel-state.json"),
            "{\n"
            "  \"mode\": \"floating\",\n"
            "  \"x\": 12.5,\n"
            "  \"y\": -3.0,\n"
            "  \"width\": 320.0,\n"
            "  \"height\": 3000.0,\n"
            "  \"dockedWidth\": 421.25,\n"
            "  \"alwaysOnTop\": false,\n"
            "  \"alwaysOnBottom\": true,\n"
            "  \"pushEnabled\": true\n"
            "}");
}

// save clamps before writing and creates missing parent directories: x -20000 becomes 100, width
// 10 becomes 420 and docked width 5000 becomes 3000, while the mode is kept.
TEST(SidepanelStateSave, ClampsACopyAndCreatesTheDataRoot) {
  TempDir tmp;
  const fs::path root = tmp / "deep/er/velmor";
  SidepanelState state;
  state.mode = SidepanelMode::dockedLeft;
  state.x = -20000;
  state.width = 10;
  state.docked_width = 5000;
  SidepanelState::save(root, state);

  SidepanelState expected;
  expected.mode = SidepanelMode::dockedLeft;
  expected.docked_width = 3000;
  EXPECT_EQ(SidepanelState::load(root), expected);
  // Reading the text, not just load's result, shows the clamp happened on the write rather than
  // only on the next read.
  EXPECT_THAT(tmp.read("deep/er/velmor/sidepanel-state.json"), HasSubstr("\"x\": 100.0,"));
}

TEST(SidepanelStateSave, EveryModeSurvivesTheRoundTrip) {
  for (SidepanelMode mode : {SidepanelMode::floating, SidepanelMode::dockedLeft, SidepanelMode::dockedRight}) {
    TempDir tmp;
    SidepanelState state;
    state.mode = mode;
    SidepanelState::save(tmp.path(), state);
    EXPECT_EQ(SidepanelState::load(tmp.path()).mode, mode) << mode_json_text(mode);
  }
}

// A failing save must only log: a file where the root should be gives the directory-creation WARN
// with ENOTDIR's text, and a directory where the state file should be gives the save WARN with
// EISDIR's.
TEST(SidepanelStateSave, FailuresAreLoggedAndLeaveNoTemporaryFile) {
  TempDir tmp;
  LogCapture logs;

  // The data root is a file.
  tmp.write("file-root", "");
  SidepanelState::save(tmp / "file-root", SidepanelState{});
  EXPECT_THAT(logs.matching("Failed to create sidepanel state dir: "),
              ElementsAre(HasSubstr("WARN velmor_lib::window: Failed to create sidepanel state dir: Not a directory "
                                    "(os error 20)\n")));

  // The state file's place is taken by a directory.
  fs::create_directories(tmp / "root/sidepanel-state.json");
  SidepanelState::save(tmp / "root", SidepanelState{});
  EXPECT_THAT(logs.matching("Failed to save sidepanel state: "),
              ElementsAre(HasSubstr("Failed to save sidepanel state: Is a directory (os error 21)\n")));
  // Only the blocking directory remains in the root, so a failed save leaves no temporary file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "root"), fs::directory_iterator()), 1);
}

// Two threads each add 1 to a different field 100 times through update_state. Both fields end at
// 100 + 100 only if every read-change-write sees the other thread's last write; a lost update
// would leave a field short.
TEST(SidepanelStateUpdate, ConcurrentChangesToDifferentFieldsAreAllKept) {
  TempDir tmp;
  constexpr int kRounds = 100;
  const auto bump = [&](double SidepanelState::*field) {
    for (int i = 0; i < kRounds; ++i) {
      update_state(tmp.path(), [field](SidepanelState& s) {
        s.*field += 1;
        return true;
      });
    }
  };
  {
    // The jthreads join when this block ends, so both have finished before the file is loaded.
    std::jthread a(bump, &SidepanelState::x);
    std::jthread b(bump, &SidepanelState::y);
  }
  const SidepanelState state = SidepanelState::load(tmp.path());
  EXPECT_EQ(state.x, 100 + kRounds);
  EXPECT_EQ(state.y, 100 + kRounds);
}

// update_state hands back the record the change produced; when the change returns false nothing is
// written, even for a root with no file yet.
TEST(SidepanelStateUpdate, WritesOnlyWhenAskedAndReturnsTheClampedRecord) {
  TempDir tmp;
  const SidepanelState unchanged = update_state(tmp.path(), [](SidepanelState& s) {
    s.x = 5;
    return false;
  });
  EXPECT_EQ(unchanged.x, 5);
  EXPECT_FALSE(fs::exists(sidepanel_state_path(tmp.path())));

  // Returning true saves, and the result is the clamped record: width 100 is below the 320
  // minimum, so it goes back to 420, which is what load then reads.
  const SidepanelState saved = update_state(tmp.path(), [](SidepanelState& s) {
    s.width = 100;
    s.mode = SidepanelMode::floating;
    return true;
  });
  EXPECT_EQ(saved.width, 420);
  EXPECT_EQ(SidepanelState::load(tmp.path()), saved);
}

}  // namespace
}  // namespace velmor::window
