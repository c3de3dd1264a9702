#include "window/sidepanel_state.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <expected>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/regular_file.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "base/os_error.hpp"

namespace velmor {
namespace {

using json = nlohmann::json;

// The file's keys in field order; the index is the field's position in the
// array form as well.
constexpr std::array<std::string_view, 9> kKeys = {
    "mode", "x", "y", "width", "height", "dockedWidth", "alwaysOnTop", "alwaysOnBottom", "pushEnabled",
};
// Fields from this index on may be left out (they read as false).
constexpr std::size_t kFirstOptional = 7;

constexpr double kMinWidth = 320.0;
constexpr double kMinHeight = 400.0;
constexpr double kMaxSize = 3000.0;
constexpr double kOffscreenSentinel = -15000.0;

double clamp_position(double value, double fallback) {
  return (!std::isfinite(value) || value <= kOffscreenSentinel) ? fallback : value;
}

// Too small goes back to the default rather than the minimum: a panel shrunk
// to its minimum by accident is hard to use, the default is not.
double clamp_size(double value, double minimum, double fallback) {
  if (!std::isfinite(value) || value < minimum) return fallback;
  return value > kMaxSize ? kMaxSize : value;
}

std::unexpected<Error> wrong_type(std::string_view key, std::string_view expected, const json& found) {
  return fail(fmt::format("invalid type for field `{}`: expected {}, found {}", key, expected,
                          strict_json::kind_name(found)));
}

Result<SidepanelMode> read_mode(const json& value) {
  std::string_view text;
  if (value.is_string()) {
    text = value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1) {
    // The one-key form of a unit value: {"dockedLeft": null}.
    const auto only = value.begin();
    if (!only.value().is_null()) return wrong_type("mode", "null as the value of the mode's key", only.value());
    text = only.key();
  } else {
    return wrong_type("mode", "a string or an object with one key", value);
  }
  if (auto mode = mode_from_json_text(text)) return *mode;
  return fail(fmt::format("unknown variant `{}`, expected one of `floating`, `dockedLeft`, `dockedRight`", text));
}

Status read_number(const json& value, std::string_view key, double& out) {
  if (!value.is_number()) return wrong_type(key, "a number", value);
  out = value.get<double>();
  return {};
}

Status read_bool(const json& value, std::string_view key, bool& out) {
  if (!value.is_boolean()) return wrong_type(key, "a boolean", value);
  out = value.get<bool>();
  return {};
}

// Stores field `index` of the record from `value`.
Status read_field(std::size_t index, const json& value, SidepanelState& state) {
  const std::string_view key = kKeys[index];
  switch (index) {
    case 0: {
      auto mode = read_mode(value);
      if (!mode) return std::unexpected(mode.error());
      state.mode = *mode;
      return {};
    }
    case 1: return read_number(value, key, state.x);
    case 2: return read_number(value, key, state.y);
    case 3: return read_number(value, key, state.width);
    case 4: return read_number(value, key, state.height);
    case 5: return read_number(value, key, state.docked_width);
    case 6: return read_bool(value, key, state.always_on_top);
    case 7: return read_bool(value, key, state.always_on_bottom);
    default: return read_bool(value, key, state.push_enabled);
  }
}

Result<SidepanelState> read_members(const std::vector<strict_json::Member>& members) {
  // Optional fields that are absent read as false, whatever the defaults of
  // the record are.
  SidepanelState state;
  state.always_on_bottom = false;
  state.push_enabled = false;
  std::array<bool, kKeys.size()> seen{};
  for (const auto& member : members) {
    std::size_t index = 0;
    while (index < kKeys.size() && kKeys[index] != member.key) ++index;
    if (index == kKeys.size()) continue;  // unknown keys are skipped
    if (seen[index]) return fail(fmt::format("duplicate field `{}`", member.key));
    seen[index] = true;
    if (auto status = read_field(index, member.value, state); !status) return std::unexpected(status.error());
  }
  for (std::size_t index = 0; index < kFirstOptional; ++index) {
    if (!seen[index]) return fail(fmt::format("missing field `{}`", kKeys[index]));
  }
  return state;
}

Result<SidepanelState> read_elements(const json& array) {
  const std::size_t count = array.size();
  if (count < kFirstOptional || count > kKeys.size()) {
    return fail(fmt::format("invalid length {}, expected an array of {} to {} elements", count, kFirstOptional,
                            kKeys.size()));
  }
  SidepanelState state;
  state.always_on_bottom = false;
  state.push_enabled = false;
  for (std::size_t index = 0; index < count; ++index) {
    if (auto status = read_field(index, array[index], state); !status) return std::unexpected(status.error());
  }
  return state;
}

// The record is a few hundred bytes; anything far larger is not ours.
constexpr std::uint64_t kMaxStateFileBytes = 64 * 1024;

// Why the file could not be read, and whether a save can take its place.
struct Unreadable {
  std::string reason;
  // Only a directory cannot be replaced: the atomic rename puts the new file
  // in place of a link (the link itself, never what it points to), a FIFO, an
  // unreadable or an oversized file, but not of a directory.
  bool directory = false;
};

// The file's text; nullopt when there is no file. A link is not followed:
// the file is ours, and one pointing elsewhere would have us read what is not.
std::expected<std::optional<std::string>, Unreadable> read_state_file(const std::filesystem::path& path) {
  using Kind = RegularFileError::Kind;
  auto text = read_small_file(path, kMaxStateFileBytes, "a state file", /*follow_links=*/false);
  if (text) return std::optional<std::string>(std::move(*text));
  const RegularFileError& error = text.error().file;
  switch (error.kind) {
    case Kind::open_failed:
      if (error.error_number == ENOENT) return std::optional<std::string>{};
      return std::unexpected(Unreadable{os_error_text(error.error_number)});
    case Kind::directory:
      return std::unexpected(Unreadable{os_error_text(error.error_number), true});
    case Kind::stat_failed:
    case Kind::read_failed:
      return std::unexpected(Unreadable{os_error_text(error.error_number)});
    case Kind::not_regular:
      return std::unexpected(Unreadable{"not a regular file"});
    case Kind::too_large:
      return std::unexpected(Unreadable{text.error().too_large});
  }
  return std::unexpected(Unreadable{"unreadable"});
}

// Serialises every read-modify-write of the state file in this process.
std::mutex& state_file_lock() {
  static std::mutex lock;
  return lock;
}

bool save_unlocked(const std::filesystem::path& data_root, const SidepanelState& state) {
  const SidepanelState copy = state.clamped();

  std::error_code ec;
  std::filesystem::create_directories(data_root, ec);
  if (ec) {
    log::warn(log::kWindow, fmt::format("Failed to create sidepanel state dir: {}", os_error_text(ec.value())));
    return false;
  }

  auto text = window::serialize_sidepanel_state(copy);
  if (!text) {
    log::warn(log::kWindow, fmt::format("Failed to serialize sidepanel state: {}", text.error().text()));
    return false;
  }

  if (auto written = write_file_atomic(window::sidepanel_state_path(data_root), *text); !written) {
    log::warn(log::kWindow, fmt::format("Failed to save sidepanel state: {}", written.error().text()));
    return false;
  }
  return true;
}

}  // namespace

std::string_view mode_json_text(SidepanelMode mode) {
  switch (mode) {
    case SidepanelMode::floating: return "floating";
    case SidepanelMode::dockedLeft: return "dockedLeft";
    case SidepanelMode::dockedRight: return "dockedRight";
  }
  return "dockedRight";
}

std::optional<SidepanelMode> mode_from_json_text(std::string_view text) {
  for (SidepanelMode mode : {SidepanelMode::floating, SidepanelMode::dockedLeft, SidepanelMode::dockedRight}) {
    if (mode_json_text(mode) == text) return mode;
  }
  return std::nullopt;
}

SidepanelState SidepanelState::clamped() const {
  const SidepanelState defaults;
  SidepanelState out = *this;
  out.x = clamp_position(x, defaults.x);
  out.y = clamp_position(y, defaults.y);
  out.width = clamp_size(width, kMinWidth, defaults.width);
  out.height = clamp_size(height, kMinHeight, defaults.height);
  out.docked_width = clamp_size(docked_width, kMinWidth, defaults.docked_width);
  return out;
}

SidepanelState SidepanelState::load(const std::filesystem::path& data_root) {
  return window::read_sidepanel_state(data_root).state;
}

void SidepanelState::save(const std::filesystem::path& data_root, const SidepanelState& state) {
  // Taken here too, so that a plain save (a reset) cannot land between the
  // read and the write of someone's update.
  std::lock_guard lock(state_file_lock());
  (void)save_unlocked(data_root, state);
}

namespace window {

std::filesystem::path sidepanel_state_path(const std::filesystem::path& data_root) {
  return data_root / kSidepanelStateFileName;
}

namespace {

// The file is read several times while the panel starts (placement, each
// settled window change). A broken file is said once, not on every read; a
// good read, or a different fault, is said again.
class StateFileComplaints {
 public:
  void warn(const std::string& message) {
    {
      std::lock_guard lock(mutex_);
      if (message == last_) return;
      last_ = message;
    }
    log::warn(log::kWindow, message);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    last_.clear();
  }

 private:
  std::mutex mutex_;
  std::string last_;
};

StateFileComplaints& complaints() {
  static StateFileComplaints instance;
  return instance;
}

}  // namespace

StoredState read_sidepanel_state(const std::filesystem::path& data_root) {
  const auto path = sidepanel_state_path(data_root);
  auto text = read_state_file(path);
  if (!text) {
    complaints().warn(fmt::format("Sidepanel state file unreadable, using defaults: {}: {}", path.string(),
                                  text.error().reason));
    return {.replaceable = !text.error().directory};
  }
  if (!text->has_value()) {
    complaints().clear();
    return {};
  }
  const std::string& body = **text;
  std::string reason;
  if (!is_valid_utf8(body)) {
    reason = "not valid UTF-8";
  } else if (body.starts_with("\xEF\xBB\xBF")) {
    reason = "starts with a byte order mark";
  } else if (auto state = parse_sidepanel_state(body)) {
    complaints().clear();
    return {state->clamped(), true};
  } else {
    reason = state.error().text();
  }
  // The reason may quote the file (an unknown mode's text).
  complaints().warn(fmt::format("Sidepanel state file corrupted, using defaults: {}: {}", path.string(),
                                log::clip_for_log(reason)));
  return {};
}

Result<SidepanelState> parse_sidepanel_state(std::string_view text) {
  auto document = strict_json::read_document(text);
  if (!document) return std::unexpected(document.error());
  if (document->is_object) return read_members(document->members);
  if (document->value.is_array()) return read_elements(document->value);
  return fail(fmt::format("invalid type: expected an object or an array, found {}",
                          strict_json::kind_name(document->value)));
}

Result<std::string> serialize_sidepanel_state(const SidepanelState& state) {
  try {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record[std::string(kKeys[0])] = mode_json_text(state.mode);
    record[std::string(kKeys[1])] = state.x;
    record[std::string(kKeys[2])] = state.y;
    record[std::string(kKeys[3])] = state.width;
    record[std::string(kKeys[4])] = state.height;
    record[std::string(kKeys[5])] = state.docked_width;
    record[std::string(kKeys[6])] = state.always_on_top;
    record[std::string(kKeys[7])] = state.always_on_bottom;
    record[std::string(kKeys[8])] = state.push_enabled;
    // The writer prints every double with a fraction or exponent (420.0), so
    // a reader that tells integers from floats sees floats. A number that is
    // not finite has no JSON form; clamped records have none.
    return record.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

void with_state_file_lock(const std::function<void()>& work) {
  std::lock_guard lock(state_file_lock());
  work();
}

bool save_state_file(const std::filesystem::path& data_root, const SidepanelState& state) {
  return save_unlocked(data_root, state);
}

SidepanelState update_state(const std::filesystem::path& data_root,
                            const std::function<bool(SidepanelState&)>& change) {
  std::lock_guard lock(state_file_lock());
  SidepanelState state = SidepanelState::load(data_root);
  if (change(state)) (void)save_unlocked(data_root, state);
  return state.clamped();
}

}  // namespace window
}  // namespace velmor
