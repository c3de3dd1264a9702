// What of a refused relay line may reach the log: its shape, with every string
// replaced by a length marker, so that secrets and user data stay out of it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmor::ipc::shape_for_log {

// Replaces every string inside `value` by "<N chars>", N counting code points.
void redact(nlohmann::json& value);

// The text logged for a refused, trimmed line: a JSON line as its redacted
// shape (compact, keys sorted, a string `type` shown in clear); a line that
// starts like JSON but does not read as JSON with only its string literals
// replaced by markers; any other line unchanged.
std::string of_line(std::string_view line);

}  // namespace velmor::ipc::shape_for_log
