// The side panel's persisted placement: its mode, floating rectangle, docked
// width, stacking and push setting, kept in one small JSON file in the data
// root. Nothing holds a SidepanelState between operations: each one reads the
// file afresh, changes its own fields and writes the whole record back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmor {

// How the side panel is placed. The enumerators are spelled as their JSON
// texts so that the file, the code and the relay's vocabulary read alike.
enum class SidepanelMode : std::uint8_t {
  floating,     // "floating": an ordinary window at the saved rectangle
  dockedLeft,   // "dockedLeft": against the work area's left edge, full height
  dockedRight,  // "dockedRight": against the work area's right edge, full height
};

std::string_view mode_json_text(SidepanelMode mode);
std::optional<SidepanelMode> mode_from_json_text(std::string_view text);
inline bool is_docked(SidepanelMode mode) { return mode != SidepanelMode::floating; }

struct SidepanelState {
  // Logical pixels throughout. (x, y, width, height) is the floating rectangle;
  // docked_width is the width used while docked.
  SidepanelMode mode = SidepanelMode::dockedRight;
  double x = 100.0;
  double y = 100.0;
  double width = 420.0;
  double height = 700.0;
  double docked_width = 420.0;
  bool always_on_top = true;
  bool always_on_bottom = false;
  bool push_enabled = false;

  bool operator==(const SidepanelState&) const = default;

  // A copy with every number brought into range: positions that are not
  // finite or -15000 or less become 100; sizes that are not finite or below
  // their minimum (320 wide, 400 high) go back to the default rather than the
  // minimum, and sizes above 3000 become 3000.
  SidepanelState clamped() const;

  // Reads <data_root>/sidepanel-state.json, clamped. Never fails and never
  // throws: a missing file gives the defaults silently; a file that cannot
  // be read (no permission, a directory, a link, not a regular file, far too
  // large) gives them with one WARN "Sidepanel state file unreadable, using
  // defaults: {path}: {reason}", and one that is not a record (not UTF-8, a
  // byte order mark, truncated, too deeply nested, wrong fields) with one WARN
  // "Sidepanel state file corrupted, using defaults: {path}: {reason}".
  // Either kind is replaced by the next save, except a directory.
  static SidepanelState load(const std::filesystem::path& data_root);

  // Writes a clamped copy atomically, creating the data root when missing.
  // Failures are logged ("Failed to create sidepanel state dir: {}",
  // "Failed to serialize sidepanel state: {}", "Failed to save sidepanel
  // state: {}"); the caller goes on either way.
  static void save(const std::filesystem::path& data_root, const SidepanelState& state);
};

namespace window {

inline constexpr std::string_view kSidepanelStateFileName = "sidepanel-state.json";

std::filesystem::path sidepanel_state_path(const std::filesystem::path& data_root);

// SidepanelState::load, also telling whether the file held a valid record
// (false: missing, unreadable or corrupted, and the state is the defaults).
struct StoredState {
  SidepanelState state;
  bool valid = false;
  // False only when a directory takes the file's place: nothing can be
  // renamed over it. A link, a FIFO, an unreadable or an oversized file is
  // replaced by the next save (a link itself, never what it points to).
  bool replaceable = true;
};
StoredState read_sidepanel_state(const std::filesystem::path& data_root);

// The strict reader, without clamps: one JSON object whose known keys may each
// appear once ("duplicate field `x`"), of which mode, x, y, width, height,
// dockedWidth and alwaysOnTop are required ("missing field `mode`", first
// missing in field order) and alwaysOnBottom and pushEnabled default to
// false; unknown keys are skipped. The same values as an array in field order
// (the last two optional) are accepted too. `mode` is its JSON text or a
// one-key object mapping that text to null. Trailing text is an error.
Result<SidepanelState> parse_sidepanel_state(std::string_view text);

// Pretty JSON with a two-space indent, the nine keys in field order, numbers
// as JSON floats (420.0), no line feed after the closing brace. The state is
// written as given; callers clamp first.
Result<std::string> serialize_sidepanel_state(const SidepanelState& state);

// Load, change, save as one step: a process-wide lock is held across the
// read, `change` and the write, so two changes made at nearly the same time
// (a window move on the main thread and a relay window-control action) both
// survive instead of the later write dropping the earlier one. `change`
// returns whether the record is to be written back (a docked panel's moves,
// for example, store nothing). Returns the record as it now stands (clamped).
SidepanelState update_state(const std::filesystem::path& data_root,
                            const std::function<bool(SidepanelState&)>& change);

// For the state writer: runs `work` holding the lock update_state holds, and
// saves without taking it again.
void with_state_file_lock(const std::function<void()>& work);
// True when the record reached the disk (the failure is logged otherwise).
bool save_state_file(const std::filesystem::path& data_root, const SidepanelState& state);

}  // namespace window
}  // namespace velmor
