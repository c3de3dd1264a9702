// Where the side panel goes: the geometry of docking and floating, the rules
// for the window's move and resize events, stacking and the push decision.
// Everything here is arithmetic over values the caller reads from the window
// system; the caller performs the window operations these functions describe.
// Positions and sizes are logical pixels unless a name says physical.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "window/sidepanel_state.hpp"

namespace velmor::window {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

// A monitor's area without the desktop's panels, in logical pixels.
using WorkArea = Rect;

struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A monitor as the window system reports it.
struct MonitorDescription {
  PhysicalRect work_area;
  double scale_factor = 1.0;
};

// The amount by which the window's outer frame exceeds its client area.
struct FrameInsets {
  double horizontal = 0;
  double vertical = 0;
  bool operator==(const FrameInsets&) const = default;
};

inline constexpr double kMinInnerWidth = 320.0;
inline constexpr double kMinInnerHeight = 400.0;
inline constexpr Size kMinInnerSize{kMinInnerWidth, kMinInnerHeight};

// A scale factor that could not be read, or is not a finite number above 0,
// counts as 1, so that a bad reading never turns a size into infinity.
double usable_scale(std::optional<double> scale);

// The physical work area divided by the monitor's scale factor.
WorkArea logical_work_area(const MonitorDescription& monitor);

// ((outer − inner) per axis, floored at 0) / scale. When any reading failed
// (a scale that is not a finite number above 0 counts as failed), logs WARN
// "Could not read the sidepanel's frame insets; docking will size the client
// area to the full work area" with the three readings and gives (0, 0).
FrameInsets frame_insets(const Result<PhysicalSize>& outer, const Result<PhysicalSize>& inner,
                         const Result<double>& scale);

// Where a docked panel goes: full work-area height less the frame, its width
// `docked_width` kept between 320 and what the work area leaves beside the
// frame; against the left edge for dockedLeft, else the right edge. The
// rectangle is the window position and its inner size.
Rect docked_rect(SidepanelMode mode, double docked_width, const WorkArea& area, FrameInsets insets);

// True when some monitor's work area overlaps the rectangle by at least 120
// horizontally and 40 vertically. No monitor list (unreadable) or an empty
// one counts as on-screen: a rectangle is only moved on evidence.
bool is_on_screen(const Rect& rect, const std::optional<std::vector<WorkArea>>& monitors);

// The rectangle's top-left corner when centred in the work area, never left
// of or above the work area's own corner.
Point centred_position(Size size, const WorkArea& area);

// When the placement is applied.
enum class Placement : std::uint8_t {
  creation,     // right after the window is built
  reshow,       // an existing window is shown again
  mode_change,  // the mode was just changed
};

// Window operations to perform, in this order: move, inner size, minimum
// inner size. A step left empty is not performed.
struct PlacementPlan {
  std::optional<Point> move_to;
  std::optional<Size> inner_size;
  std::optional<Size> min_inner_size;
  bool operator==(const PlacementPlan&) const = default;
};

// `work_area` is that of the monitor the panel is on, else the primary
// monitor; with neither there is nothing to do. `monitors` lists every
// monitor's work area (none when the list cannot be read). `measure_insets`
// is called only when a docked placement needs the frame (re-show and mode
// change; at creation the frame is not there yet, so docking uses (0, 0)).
// A floating panel found off-screen at creation logs WARN "Sidepanel saved
// position ({}, {}) is offscreen; recentering to ({}, {})".
PlacementPlan plan_placement(Placement placement, const SidepanelState& state,
                             const std::optional<WorkArea>& work_area,
                             const std::optional<std::vector<WorkArea>>& monitors,
                             const std::function<FrameInsets()>& measure_insets);

// ---- window events --------------------------------------------------------------

// The logical position of a move event, or nothing when the event is to be
// ignored: a physical coordinate of -30000 or less (where the window system
// parks minimised windows), a minimised window, or a logical coordinate of
// -15000 or less.
std::optional<Point> moved_position(std::int32_t physical_x, std::int32_t physical_y, bool minimized,
                                    std::optional<double> scale);

// Stores a move: a floating panel keeps its new position; a docked panel's
// position follows from the work area and is not stored. True when the
// record changed and is to be saved.
bool record_move(SidepanelState& state, Point position);

// The logical size of a resize event, or nothing when the event is to be
// ignored: minimised or maximised windows and empty sizes.
std::optional<Size> resized_size(std::uint32_t physical_width, std::uint32_t physical_height, bool minimized,
                                 bool maximized, std::optional<double> scale);

// Stores a resize: docked, the width becomes the docked width (320..3000);
// floating, width (320..3000) and height (400..3000).
void record_resize(SidepanelState& state, Size size);

// ---- stacking and push ----------------------------------------------------------

// Level 0 keeps the panel above other windows, 2 below them; any other level
// (1 is "normal") clears both.
void apply_stack_level(SidepanelState& state, std::uint8_t level);

enum class PushDecision : std::uint8_t {
  skipped,          // push disabled or no panel: nothing logged
  no_monitor,       // no current monitor
  nothing_to_push,  // floating, or less than 320 left beside the docked panel
  unsupported,      // there is room, but moving other windows is not possible here
};

// Whether the active window would be pushed aside, with the DEBUG line of
// each outcome but `skipped`. `current_work_area` is that of the panel's
// current monitor (the primary monitor is not a substitute here);
// `measure_insets` is called only once a monitor is known.
PushDecision decide_push(const SidepanelState& state, bool window_exists,
                         const std::optional<WorkArea>& current_work_area,
                         const std::function<FrameInsets()>& measure_insets);

}  // namespace velmor::window
