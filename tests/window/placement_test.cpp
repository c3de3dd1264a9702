/*
 * Tests the sidepanel placement functions: converting physical monitor and window readings to
 * logical pixels, docked rectangles, on-screen checks, centring, the window operations planned for
 * creation, reshow and mode change, how move and resize events update the saved state, stack
 * levels and the push decision. Most tests are tables: a case struct with a name, a PrintTo
 * overload so gtest shows that name, and a TestWithParam fixture. Where a function may measure the
 * frame, it gets a lambda that counts its calls, so a test checks the result, whether the frame
 * was measured, and, through LogCapture, the exact WARN or DEBUG line.
 */
#include "window/placement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "support/log_capture.hpp"

namespace velmor::window {

// These overloads sit in velmor::window next to the types, where gtest finds them by
// argument-dependent lookup for failure messages.
void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
void PrintTo(const Size& s, std::ostream* os) { *os << s.width << "x" << s.height; }
void PrintTo(const Rect& r, std::ostream* os) { *os << "(" << r.x << ", " << r.y << ") " << r.width << "x" << r.height; }

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using velmor::testing::LogCapture;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A 1920x1080 work area at the origin, already in logical pixels.
const WorkArea kFullHd{0, 0, 1920, 1080};

// Builds a floating panel at (x, y); the size defaults to 420x700.
SidepanelState floating_at(double x, double y, double width = 420, double height = 700) {
  SidepanelState state;
  state.mode = SidepanelMode::floating;
  state.x = x;
  state.y = y;
  state.width = width;
  state.height = height;
  return state;
}

// Sets only the mode and the docked width; every other field keeps its default.
SidepanelState docked(SidepanelMode mode, double docked_width = 420) {
  SidepanelState state;
  state.mode = mode;
  state.docked_width = docked_width;
  return state;
}

TEST(Monitors, LogicalWorkAreaDividesByTheScale) {
  // Each field is divided by the scale: -3840/2 = -1920, 64/2 = 32, 3840/2 = 1920, 2096/2 = 1048.
  EXPECT_EQ(logical_work_area({{-3840, 64, 3840, 2096}, 2.0}), (WorkArea{-1920, 32, 1920, 1048}));
  EXPECT_EQ(logical_work_area({{0, 0, 1280, 720}, 1.0}), (WorkArea{0, 0, 1280, 720}));
  // A scale that cannot be right counts as 1 instead of giving infinities.
  for (double bad : {0.0, -2.0, kNaN}) EXPECT_EQ(logical_work_area({{0, 0, 1280, 720}, bad}), (WorkArea{0, 0, 1280, 720}));
}

TEST(FrameInsetsTest, DifferenceOfOuterAndInnerInLogicalPixels) {
  LogCapture logs;
  // Insets are outer minus inner, divided by the scale: (880 − 840)/2 = 20 and (2160 − 2104)/2 =
  // 28.
  EXPECT_EQ(frame_insets(PhysicalSize{880, 2160}, PhysicalSize{840, 2104}, 2.0), (FrameInsets{20, 28}));
  // An outer size smaller than the inner one (a client-side frame) gives 0.
  EXPECT_EQ(frame_insets(PhysicalSize{800, 600}, PhysicalSize{840, 600}, 1.0), (FrameInsets{0, 0}));
  EXPECT_THAT(logs.lines(), IsEmpty());
}

// A failed outer reading, a failed scale and a scale of 0 each give zero insets and one WARN line
// listing the three readings; the third case checks only the shared text.
TEST(FrameInsetsTest, AnyFailedReadingWarnsAndGivesZero) {
  LogCapture logs;
  EXPECT_EQ(frame_insets(fail("no outer"), PhysicalSize{800, 600}, 1.5), (FrameInsets{}));
  EXPECT_EQ(frame_insets(PhysicalSize{810, 630}, PhysicalSize{800, 600}, fail("gone")), (FrameInsets{}));
  EXPECT_EQ(frame_insets(PhysicalSize{810, 630}, PhysicalSize{800, 600}, 0.0), (FrameInsets{}));
  const std::string warn =
      " WARN velmor_lib::window: Could not read the sidepanel's frame insets; docking will size the client area to the "
      "full work area";
  EXPECT_THAT(logs.lines(),
              ElementsAre(HasSubstr(warn + " outer=Err(\"no outer\") inner=Ok(PhysicalSize { width: 800, height: 600 }) "
                                           "scale=Ok(1.5)\n"),
                          HasSubstr(warn + " outer=Ok(PhysicalSize { width: 810, height: 630 }) inner=Ok(PhysicalSize { "
                                           "width: 800, height: 600 }) scale=Err(\"gone\")\n"),
                          HasSubstr(warn)));
}

struct DockCase {
  std::string name;
  SidepanelMode mode;
  double docked_width;
  WorkArea area;
  FrameInsets insets;
  Rect expected;
};
// Test names and failure messages show each table's cases by their names.
void PrintTo(const DockCase& c, std::ostream* os) { *os << c.name; }

class DockTable : public ::testing::TestWithParam<DockCase> {};

// The height is the work-area height minus the vertical inset, and the width is the docked width
// kept between 320 and the area width minus the horizontal inset.
TEST_P(DockTable, FillsTheWorkAreaHeightAgainstItsEdge) {
  const DockCase& c = GetParam();
  EXPECT_EQ(docked_rect(c.mode, c.docked_width, c.area, c.insets), c.expected);
}

// Right docking puts the frame's outer edge on the area's right edge: 100 + 1920 − 500 − 8 = 1512,
// and 1050 − 30 = 1020 high. Left docking starts at the area's x. 3000 is cut to 1280 − 10 = 1270,
// at x 0. In a 300-wide area the 320 minimum wins and the panel starts at the area's x (50) on
// either side. Width 100 is raised to 320: 1920 − 320 = 1600.
INSTANTIATE_TEST_SUITE_P(
    Placement, DockTable,
    ::testing::Values(
        DockCase{"RightWithTitleBar", SidepanelMode::dockedRight, 420, kFullHd, {0, 28}, {1500, 0, 420, 1052}},
        DockCase{"LeftWithTitleBar", SidepanelMode::dockedLeft, 420, kFullHd, {0, 28}, {0, 0, 420, 1052}},
        DockCase{"RightFrameEndsAtTheEdge", SidepanelMode::dockedRight, 500, {100, 30, 1920, 1050}, {8, 30},
                 {1512, 30, 500, 1020}},
        DockCase{"LeftOnASecondMonitor", SidepanelMode::dockedLeft, 500, {1920, 0, 1280, 1024}, {8, 30},
                 {1920, 0, 500, 994}},
        DockCase{"TooWideIsCutToTheAreaLessTheFrame", SidepanelMode::dockedRight, 3000, {0, 0, 1280, 800}, {10, 0},
                 {0, 0, 1270, 800}},
        DockCase{"NarrowAreaStillGets320", SidepanelMode::dockedRight, 420, {50, 0, 300, 800}, {10, 0},
                 {50, 0, 320, 800}},
        DockCase{"NarrowAreaLeft", SidepanelMode::dockedLeft, 420, {50, 0, 300, 800}, {10, 0}, {50, 0, 320, 800}},
        DockCase{"NarrowWidthIsRaisedTo320", SidepanelMode::dockedRight, 100, kFullHd, {}, {1600, 0, 320, 1080}}),
    [](const auto& info) { return info.param.name; });

struct OnScreenCase {
  std::string name;
  Rect rect;
  // nullopt is the case where the monitor list could not be read.
  std::optional<std::vector<WorkArea>> monitors;
  bool expected;
};
void PrintTo(const OnScreenCase& c, std::ostream* os) { *os << c.name; }

class OnScreenTable : public ::testing::TestWithParam<OnScreenCase> {};

TEST_P(OnScreenTable, NeedsEnoughOverlapWithOneMonitor) {
  EXPECT_EQ(is_on_screen(GetParam().rect, GetParam().monitors), GetParam().expected);
}

const std::vector<WorkArea> kOneMonitor{kFullHd};
const std::vector<WorkArea> kTwoMonitors{kFullHd, {1920, 0, 1280, 1024}};

// A rectangle is on screen when its overlap with a single monitor reaches 120 across and 40 down.
// 1920 − 1800 = 120 passes and 1801 gives 119; 1080 − 1040 = 40 passes and 1041 gives 39; −661 +
// 700 = 39 above the top fails. An empty or unreadable monitor list always counts as on screen.
INSTANTIATE_TEST_SUITE_P(
    Placement, OnScreenTable,
    ::testing::Values(OnScreenCase{"Inside", {100, 100, 420, 700}, kOneMonitor, true},
                      OnScreenCase{"Overlap120Across", {1800, 100, 420, 700}, kOneMonitor, true},
                      OnScreenCase{"Overlap119Across", {1801, 100, 420, 700}, kOneMonitor, false},
                      OnScreenCase{"Overlap120FromTheLeft", {-300, 100, 420, 700}, kOneMonitor, true},
                      OnScreenCase{"Overlap40Down", {100, 1040, 420, 700}, kOneMonitor, true},
                      OnScreenCase{"Overlap39Down", {100, 1041, 420, 700}, kOneMonitor, false},
                      OnScreenCase{"AboveTheTop", {100, -661, 420, 700}, kOneMonitor, false},
                      OnScreenCase{"OnTheSecondMonitor", {2500, 500, 420, 700}, kTwoMonitors, true},
                      // Straddling two monitors counts only per monitor: 100 + 100 is not 120.
                      OnScreenCase{"SplitOverlapDoesNotAdd", {1820, 500, 200, 200}, kTwoMonitors, false},
                      OnScreenCase{"EmptyListCountsAsOnScreen", {-9000, -9000, 420, 700}, std::vector<WorkArea>{}, true},
                      OnScreenCase{"UnreadableListCountsAsOnScreen", {-9000, -9000, 420, 700}, std::nullopt, true}),
    [](const auto& info) { return info.param.name; });

TEST(Placement, CentredPositionNeverLeavesTheWorkAreaCorner) {
  // (1920 − 420)/2 = 750 and (1080 − 700)/2 = 190; on the second area, 1920 + (1280 − 420)/2 =
  // 2350 and 100 + (900 − 700)/2 = 200; a window larger than the area goes to its top-left corner.
  EXPECT_EQ(centred_position({420, 700}, kFullHd), (Point{750, 190}));
  EXPECT_EQ(centred_position({420, 700}, {1920, 100, 1280, 900}), (Point{2350, 200}));
  EXPECT_EQ(centred_position({3000, 3000}, {1920, 100, 1280, 900}), (Point{1920, 100}));
}

// ---- the three placements ---------------------------------------------------------

struct PlanCase {
  std::string name;
  Placement placement;
  SidepanelState state;
  PlacementPlan expected;
  // The insets lambda must be called once when true and never when false.
  bool measures;            // whether the frame insets are asked for
  std::string warning = {};  // expected WARN text, empty: nothing logged
};
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTable, PlansTheWindowOperations) {
  const PlanCase& c = GetParam();
  LogCapture logs;
  int measured = 0;
  // Returns a 28-pixel title bar and counts its calls.
  const auto insets = [&] {
    ++measured;
    return FrameInsets{0, 28};
  };
  EXPECT_EQ(plan_placement(c.placement, c.state, kFullHd, kOneMonitor, insets), c.expected);
  EXPECT_EQ(measured, c.measures ? 1 : 0);
  if (c.warning.empty()) {
    EXPECT_THAT(logs.lines(), IsEmpty());
  } else {
    EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr(" WARN velmor_lib::window: " + c.warning + "\n")));
  }
}

// 119 logical pixels of the rectangle overlap the monitor: off-screen.
const SidepanelState kOffscreen = floating_at(1801, 100, 420, 700);
// The fractional x shows that logical positions are passed through without rounding.
const SidepanelState kOnscreen = floating_at(64.5, 80, 500, 600);

// Creation docks without measuring, so the height is the full 1080; reshow and mode change
// measure, so it is 1080 − 28 = 1052. A floating window that is on screen gets an empty plan at
// creation and reshow, while an off-screen one moves to the centre, with a warning only at
// creation. A mode change to floating always sets position and size, plus the 320x400 that
// record_resize also uses as its lower bound.
INSTANTIATE_TEST_SUITE_P(
    Placement, PlanTable,
    ::testing::Values(
        PlanCase{"CreationDocksWithoutInsets", Placement::creation, docked(SidepanelMode::dockedRight),
                 {Point{1500, 0}, Size{420, 1080}, std::nullopt}, false},
        PlanCase{"ReshowDocksWithInsets", Placement::reshow, docked(SidepanelMode::dockedRight),
                 {Point{1500, 0}, Size{420, 1052}, std::nullopt}, true},
        PlanCase{"ModeChangeDocksLeftWithInsets", Placement::mode_change, docked(SidepanelMode::dockedLeft, 600),
                 {Point{0, 0}, Size{600, 1052}, std::nullopt}, true},
        PlanCase{"CreationLeavesAnOnScreenWindow", Placement::creation, kOnscreen, {}, false},
        PlanCase{"CreationRecentresWithAWarning", Placement::creation, kOffscreen, {Point{750, 190}}, false,
                 "Sidepanel saved position (1801, 100) is offscreen; recentering to (750, 190)"},
        PlanCase{"ReshowLeavesAnOnScreenWindow", Placement::reshow, kOnscreen, {}, false},
        PlanCase{"ReshowRecentresSilently", Placement::reshow, kOffscreen, {Point{750, 190}}, false},
        PlanCase{"ModeChangeKeepsAnOnScreenRectangle", Placement::mode_change, kOnscreen,
                 {Point{64.5, 80}, Size{500, 600}, Size{320, 400}}, false},
        PlanCase{"ModeChangeRecentresThenSizes", Placement::mode_change, kOffscreen,
                 {Point{750, 190}, Size{420, 700}, Size{320, 400}}, false}),
    [](const auto& info) { return info.param.name; });

// Without a work area every placement gives an empty plan, and the frame must never be measured.
TEST(Placement, NoMonitorAtAllMeansNoPlacement) {
  const auto never = []() -> FrameInsets {
    ADD_FAILURE() << "measured the frame without a monitor";
    return {};
  };
  for (Placement p : {Placement::creation, Placement::reshow, Placement::mode_change}) {
    EXPECT_EQ(plan_placement(p, kOffscreen, std::nullopt, kOneMonitor, never), PlacementPlan{});
    EXPECT_EQ(plan_placement(p, docked(SidepanelMode::dockedLeft), std::nullopt, kOneMonitor, never), PlacementPlan{});
  }
}

// ---- window events ------------------------------------------------------------------

struct MoveCase {
  std::string name;
  std::int32_t x;
  std::int32_t y;
  bool minimized;
  std::optional<double> scale;
  std::optional<Point> expected;
};
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class MoveTable : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MoveTable, GivesTheLogicalPositionOrIgnores) {
  const MoveCase& c = GetParam();
  EXPECT_EQ(moved_position(c.x, c.y, c.minimized, c.scale), c.expected);
}

// Positions are divided by the scale: 301/2 = 150.5. Far-negative parked positions are dropped,
// and the cut-off depends on the scale: −29999 is dropped at scale 1 but kept as −14999.5 at scale
// 2. A minimised window is ignored, and a missing, zero, NaN or negative scale counts as 1.
INSTANTIATE_TEST_SUITE_P(
    WindowEvents, MoveTable,
    ::testing::Values(MoveCase{"Plain", 300, 200, false, 1.0, Point{300, 200}},
                      MoveCase{"HiDpi", 301, -200, false, 2.0, Point{150.5, -100}},
                      MoveCase{"ParkedX", -30000, 5, false, 1.0, std::nullopt},
                      MoveCase{"ParkedY", 5, -32000, false, 2.0, std::nullopt},
                      MoveCase{"JustAboveTheParkedMark", -29999, 5, false, 2.0, Point{-14999.5, 2.5}},
                      MoveCase{"LogicallyParked", -29999, 5, false, 1.0, std::nullopt},
                      MoveCase{"Minimised", 300, 200, true, 1.0, std::nullopt},
                      MoveCase{"UnreadableScaleIsOne", 300, 200, false, std::nullopt, Point{300, 200}},
                      MoveCase{"ZeroScaleIsOne", 300, 200, false, 0.0, Point{300, 200}},
                      MoveCase{"NaNScaleIsOne", 300, 200, false, kNaN, Point{300, 200}},
                      MoveCase{"NegativeScaleIsOne", 300, 200, false, -2.0, Point{300, 200}}),
    [](const auto& info) { return info.param.name; });

// A floating panel stores the position and returns true; a docked panel returns false and stays
// unchanged.
TEST(WindowEvents, OnlyAFloatingPanelStoresItsPosition) {
  SidepanelState floating = floating_at(1, 2);
  EXPECT_TRUE(record_move(floating, {30, 40}));
  EXPECT_EQ(floating, floating_at(30, 40));

  for (SidepanelMode mode : {SidepanelMode::dockedLeft, SidepanelMode::dockedRight}) {
    SidepanelState state = docked(mode);
    EXPECT_FALSE(record_move(state, {30, 40}));
    EXPECT_EQ(state, docked(mode));
  }
}

// The size is divided by the scale (840/2 = 420) and left physical when the scale cannot be read;
// either state flag, or a zero width or height, gives nullopt.
TEST(WindowEvents, ResizeIsIgnoredWhenMinimisedMaximisedOrEmpty) {
  EXPECT_EQ(resized_size(840, 1400, false, false, 2.0), (Size{420, 700}));
  EXPECT_EQ(resized_size(840, 1400, false, false, std::nullopt), (Size{840, 1400}));
  EXPECT_EQ(resized_size(840, 1400, true, false, 1.0), std::nullopt);
  EXPECT_EQ(resized_size(840, 1400, false, true, 1.0), std::nullopt);
  EXPECT_EQ(resized_size(0, 1400, false, false, 1.0), std::nullopt);
  EXPECT_EQ(resized_size(840, 0, false, false, 1.0), std::nullopt);
}

// Docked, only docked_width changes, kept between 320 and 3000; floating, width and height are
// kept between 320x400 and 3000x3000 and docked_width is untouched.
TEST(WindowEvents, ResizeStoresTheWidthOfTheCurrentMode) {
  SidepanelState right = docked(SidepanelMode::dockedRight);
  record_resize(right, {5000, 10});
  EXPECT_EQ(right.docked_width, 3000);
  EXPECT_EQ(right.width, 420);
  EXPECT_EQ(right.height, 700);

  SidepanelState left = docked(SidepanelMode::dockedLeft);
  record_resize(left, {100, 5000});
  EXPECT_EQ(left.docked_width, 320);

  SidepanelState small = floating_at(1, 2);
  record_resize(small, {100, 100});
  EXPECT_EQ(small, floating_at(1, 2, 320, 400));

  SidepanelState large = floating_at(1, 2);
  record_resize(large, {5000, 3500});
  EXPECT_EQ(large, floating_at(1, 2, 3000, 3000));
  EXPECT_EQ(large.docked_width, 420);
}

// ---- stacking and push ----------------------------------------------------------------

TEST(StackLevel, OnlyZeroAndTwoSetAFlag) {
  // Level 0 sets always_on_top, level 2 sets always_on_bottom, and every level writes both flags,
  // so any other level clears them.
  struct Case {
    std::uint8_t level;
    bool top;
    bool bottom;
  };
  for (const Case c : {Case{0, true, false}, Case{1, false, false}, Case{2, false, true}, Case{3, false, false},
                       Case{255, false, false}}) {
    SidepanelState state;
    // Starting from the opposite values makes a level that changed nothing fail.
    state.always_on_top = !c.top;
    state.always_on_bottom = !c.bottom;
    apply_stack_level(state, c.level);
    EXPECT_EQ(state.always_on_top, c.top) << int(c.level);
    EXPECT_EQ(state.always_on_bottom, c.bottom) << int(c.level);
  }
}

struct PushCase {
  std::string name;
  SidepanelState state;
  bool window_exists;
  std::optional<WorkArea> area;
  PushDecision expected;
  bool measures;
  std::string debug_line;  // empty: nothing logged
};
void PrintTo(const PushCase& c, std::ostream* os) { *os << c.name; }

// Turns push on for a state built by the helpers above.
SidepanelState pushing(SidepanelState state) {
  state.push_enabled = true;
  return state;
}

class PushTable : public ::testing::TestWithParam<PushCase> {};

TEST_P(PushTable, DecidesAndLogs) {
  const PushCase& c = GetParam();
  LogCapture logs;
  int measured = 0;
  // A frame with a 10-pixel side inset and a 28-pixel title bar; the count shows whether it was
  // measured.
  const auto insets = [&] {
    ++measured;
    return FrameInsets{10, 28};
  };
  EXPECT_EQ(decide_push(c.state, c.window_exists, c.area, insets), c.expected);
  EXPECT_EQ(measured, c.measures ? 1 : 0);
  if (c.debug_line.empty()) {
    EXPECT_THAT(logs.lines(), IsEmpty());
  } else {
    EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr(" DEBUG velmor_lib::window: " + c.debug_line + "\n")));
  }
}

const std::string kNothing = "push: nothing to push against (floating, or no usable space)";
const std::string kUnsupported =
    "push: auto-tiling the active window is not supported on this platform (Wayland forbids it; X11 support is not "
    "implemented)";

// The checks run in order: push disabled or no window gives skipped, with no measuring and no log;
// a missing work area gives no_monitor before any measuring. After measuring, a floating panel or
// less than 320 free leaves nothing to push, and any docked panel with room is reported as
// unsupported; 1920 − 430 = 1490 gives room.
INSTANTIATE_TEST_SUITE_P(
    Push, PushTable,
    ::testing::Values(
        PushCase{"Disabled", docked(SidepanelMode::dockedRight), true, kFullHd, PushDecision::skipped, false, ""},
        PushCase{"NoWindow", pushing(docked(SidepanelMode::dockedRight)), false, kFullHd, PushDecision::skipped,
                 false, ""},
        PushCase{"NoMonitor", pushing(docked(SidepanelMode::dockedRight)), true, std::nullopt,
                 PushDecision::no_monitor, false, "push: no monitor reported, leaving the active window alone"},
        PushCase{"Floating", pushing(floating_at(1, 2)), true, kFullHd, PushDecision::nothing_to_push, true, kNothing},
        // 750 − (10 + 420) = 320 is just enough; 749 leaves 319.
        PushCase{"Exactly320Free", pushing(docked(SidepanelMode::dockedLeft)), true, WorkArea{0, 0, 750, 800},
                 PushDecision::unsupported, true, kUnsupported},
        PushCase{"Only319Free", pushing(docked(SidepanelMode::dockedRight)), true, WorkArea{0, 0, 749, 800},
                 PushDecision::nothing_to_push, true, kNothing},
        PushCase{"DockedWithRoom", pushing(docked(SidepanelMode::dockedRight)), true, kFullHd,
                 PushDecision::unsupported, true, kUnsupported}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmor::window
