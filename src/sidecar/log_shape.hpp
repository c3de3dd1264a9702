// What of a refused relay line may reach the log: its shape, with every string
// replaced by a length marker, so that secrets and user data stay out of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "log/log.hpp"

namespace velmor::ipc::shape_for_log {

// The most bytes of relay text (a refused line's shape, a standard-error
// line, an error message) that one log line carries; the rest is left out
// with a note of its length.
inline constexpr std::size_t kMaxLoggedBytes = log::kMaxOutsideTextBytes;

// Replaces every string inside `value` by "<N chars>", N counting code points.
void redact(nlohmann::json& value);

// The text logged for a refused, trimmed line: a JSON line as its redacted
// shape (compact, keys sorted, a string `type` shown in clear); a line that
// starts like JSON but does not read as JSON with only its string literals
// replaced by markers; any other line unchanged.
std::string of_line(std::string_view line);

// of_line for a line of any length, cut to kMaxLoggedBytes: a long line is
// shaped from its first kMaxLoggedBytes only, so a huge refused line is
// neither parsed again nor copied whole into the log.
std::string of_line_clipped(std::string_view line);

}  // namespace velmor::ipc::shape_for_log
