/*
 * Turns window-system readings into logical geometry and plans for the side panel window. Physical
 * work areas and frame insets are divided by a scale factor that falls back to 1 when unusable.
 * docked_rect and centred_position give positions, and plan_placement picks between them by
 * placement kind and mode, checking a saved floating rectangle against every monitor through
 * is_on_screen. The event helpers filter move and resize reports before record_move and
 * record_resize write them into SidepanelState, and decide_push measures the frame only once a
 * monitor is known.
 */
#include "window/placement.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "log/log.hpp"

namespace velmor::window {
namespace {

// Upper bound that record_resize applies to every stored width and height, docked or floating.
constexpr double kMaxSize = 3000.0;
constexpr double kMinOverlapX = 120.0;
constexpr double kMinOverlapY = 40.0;
// Checked on raw coordinates before any scaling, so a parked window is dropped whatever the scale
// factor reads.
constexpr std::int32_t kParkedPhysical = -30000;
constexpr double kParkedLogical = -15000.0;

bool valid_scale(double scale) { return std::isfinite(scale) && scale > 0; }

// The readings as the WARN shows them: the value or the reason it is missing.
std::string describe(const Result<PhysicalSize>& reading) {
  if (!reading) return "Err(" + log::debug(reading.error().text()) + ")";
  return fmt::format("Ok(PhysicalSize {{ width: {}, height: {} }})", reading->width, reading->height);
}

std::string describe(const Result<double>& reading) {
  if (!reading) return "Err(" + log::debug(reading.error().text()) + ")";
  return "Ok(" + log::debug(*reading) + ")";
}

// Subtracting unsigned values with inner above outer would wrap, so the difference is floored
// first: outer 802 and inner 800 give 2, while outer 800 and inner 802 give 0.
double difference_or_zero(std::uint32_t outer, std::uint32_t inner) {
  return outer > inner ? static_cast<double>(outer - inner) : 0.0;
}

// A docked plan moves and sizes the window but leaves its minimum inner size untouched.
PlacementPlan plan_docked(const SidepanelState& state, const WorkArea& area, FrameInsets insets) {
  const Rect rect = docked_rect(state.mode, state.docked_width, area, insets);
  return PlacementPlan{
      .move_to = Point{rect.x, rect.y},
      .inner_size = Size{rect.width, rect.height},
      .min_inner_size = std::nullopt,
  };
}

}  // namespace

double usable_scale(std::optional<double> scale) { return scale && valid_scale(*scale) ? *scale : 1.0; }

WorkArea logical_work_area(const MonitorDescription& monitor) {
  const double scale = usable_scale(monitor.scale_factor);
  return WorkArea{
      .x = monitor.work_area.x / scale,
      .y = monitor.work_area.y / scale,
      .width = monitor.work_area.width / scale,
      .height = monitor.work_area.height / scale,
  };
}

FrameInsets frame_insets(const Result<PhysicalSize>& outer, const Result<PhysicalSize>& inner,
                         const Result<double>& scale) {
  if (!outer || !inner || !scale || !valid_scale(*scale)) {
    log::warn(log::kWindow,
              "Could not read the sidepanel's frame insets; docking will size the client area to the full work area",
              {log::display("outer", describe(outer)), log::display("inner", describe(inner)),
               log::display("scale", describe(scale))});
    return FrameInsets{};
  }
  return FrameInsets{
      .horizontal = difference_or_zero(outer->width, inner->width) / *scale,
      .vertical = difference_or_zero(outer->height, inner->height) / *scale,
  };
}

Rect docked_rect(SidepanelMode mode, double docked_width, const WorkArea& area, FrameInsets insets) {
  // std::clamp needs low ≤ high, so the upper bound is floored at 320. With area width 1920,
  // insets 16 and docked_width 5000, the result is clamp(5000, 320, 1904) = 1904. With a 300-wide
  // area, the result is 320.
  const double width = std::clamp(docked_width, kMinInnerWidth, std::max(area.width - insets.horizontal, kMinInnerWidth));
  // Right-docked example: area x 0, width 1920, panel 400 and insets 16 give x = 1504. The max
  // keeps x from falling left of the area when the width was forced up to 320.
  const double x = mode == SidepanelMode::dockedLeft
                       ? area.x
                       : std::max(area.x, area.x + area.width - width - insets.horizontal);
  return Rect{.x = x, .y = area.y, .width = width, .height = area.height - insets.vertical};
}

bool is_on_screen(const Rect& rect, const std::optional<std::vector<WorkArea>>& monitors) {
  if (!monitors || monitors->empty()) return true;
  // Each overlap is the length of the intersection and is negative when the spans are apart. A
  // rectangle at x 1850, width 400, against a monitor spanning 0..1920 overlaps by 70, which is
  // under 120, so that monitor does not count.
  return std::ranges::any_of(*monitors, [&](const WorkArea& m) {
    const double overlap_x = std::min(rect.x + rect.width, m.x + m.width) - std::max(rect.x, m.x);
    const double overlap_y = std::min(rect.y + rect.height, m.y + m.height) - std::max(rect.y, m.y);
    return overlap_x >= kMinOverlapX && overlap_y >= kMinOverlapY;
  });
}

Point centred_position(Size size, const WorkArea& area) {
  // A size wider than the area gives a negative offset, and the max pins it to the corner: area
  // width 1920 with width 2400 gives 0 - 240, kept at 0.
  return Point{
      .x = std::max(area.x, area.x + (area.width - size.width) / 2),
      .y = std::max(area.y, area.y + (area.height - size.height) / 2),
  };
}

PlacementPlan plan_placement(Placement placement, const SidepanelState& state,
                             const std::optional<WorkArea>& work_area,
                             const std::optional<std::vector<WorkArea>>& monitors,
                             const std::function<FrameInsets()>& measure_insets) {
  // Without a work area every step of the plan stays empty.
  if (!work_area) return {};

  if (is_docked(state.mode)) {
    // At creation the window has no frame yet to measure.
    const FrameInsets insets = placement == Placement::creation ? FrameInsets{} : measure_insets();
    return plan_docked(state, *work_area, insets);
  }

  const Size size{state.width, state.height};
  // Uses the floating width and height, not docked_width.
  const bool on_screen = is_on_screen(Rect{state.x, state.y, state.width, state.height}, monitors);
  const Point centre = centred_position(size, *work_area);

  switch (placement) {
    case Placement::creation:
      // An on-screen floating panel is left where it already is.
      if (on_screen) return {};
      log::warn(log::kWindow, fmt::format("Sidepanel saved position ({}, {}) is offscreen; recentering to ({}, {})",
                                          state.x, state.y, centre.x, centre.y));
      return PlacementPlan{.move_to = centre};
    case Placement::reshow:
      if (on_screen) return {};
      return PlacementPlan{.move_to = centre};
    // Always sets the size and minimum, because the window may still have its docked size. The
    // saved position is kept only when it is on screen.
    case Placement::mode_change:
      return PlacementPlan{
          .move_to = on_screen ? Point{state.x, state.y} : centre,
          .inner_size = size,
          .min_inner_size = kMinInnerSize,
      };
  }
  // Reached only for a value outside the enumerators.
  return {};
}

std::optional<Point> moved_position(std::int32_t physical_x, std::int32_t physical_y, bool minimized,
                                    std::optional<double> scale) {
  if (physical_x <= kParkedPhysical || physical_y <= kParkedPhysical || minimized) return std::nullopt;
  const double factor = usable_scale(scale);
  const Point logical{physical_x / factor, physical_y / factor};
  if (logical.x <= kParkedLogical || logical.y <= kParkedLogical) return std::nullopt;
  return logical;
}

bool record_move(SidepanelState& state, Point position) {
  if (is_docked(state.mode)) return false;
  state.x = position.x;
  state.y = position.y;
  return true;
}

std::optional<Size> resized_size(std::uint32_t physical_width, std::uint32_t physical_height, bool minimized,
                                 bool maximized, std::optional<double> scale) {
  // A zero dimension, or a minimised or maximised window, is not taken as a user-chosen size.
  if (minimized || maximized || physical_width == 0 || physical_height == 0) return std::nullopt;
  const double factor = usable_scale(scale);
  return Size{physical_width / factor, physical_height / factor};
}

void record_resize(SidepanelState& state, Size size) {
  if (is_docked(state.mode)) {
    // Docked height follows the work area, so only the width is stored.
    state.docked_width = std::clamp(size.width, kMinInnerWidth, kMaxSize);
  } else {
    state.width = std::clamp(size.width, kMinInnerWidth, kMaxSize);
    state.height = std::clamp(size.height, kMinInnerHeight, kMaxSize);
  }
}

void apply_stack_level(SidepanelState& state, std::uint8_t level) {
  // Any level other than 0 or 2 clears both flags, and the two can never both be set.
  state.always_on_top = level == 0;
  state.always_on_bottom = level == 2;
}

PushDecision decide_push(const SidepanelState& state, bool window_exists,
                         const std::optional<WorkArea>& current_work_area,
                         const std::function<FrameInsets()>& measure_insets) {
  // Returns before any logging or measuring.
  if (!state.push_enabled || !window_exists) return PushDecision::skipped;
  if (!current_work_area) {
    log::debug_event(log::kWindow, "push: no monitor reported, leaving the active window alone");
    return PushDecision::no_monitor;
  }
  const FrameInsets insets = measure_insets();
  // Insets are measured before the mode check, so a floating panel is measured too. For example,
  // 1920 - (16 + 400) = 1504, which is at least 320, so the decision continues.
  const double free_width = current_work_area->width - (insets.horizontal + state.docked_width);
  if (free_width < kMinInnerWidth || state.mode == SidepanelMode::floating) {
    log::debug_event(log::kWindow, "push: nothing to push against (floating, or no usable space)");
    return PushDecision::nothing_to_push;
  }
  log::debug_event(log::kWindow,
                   "push: auto-tiling the active window is not supported on this platform (Wayland forbids it; X11 "
                   "support is not implemented)");
  // Every docked case with room ends here, and no window is moved.
  return PushDecision::unsupported;
}

}  // namespace velmor::window
