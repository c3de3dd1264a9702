// ui-ota/quarantine.log: one compact JSON record per quarantined interface
// version, appended by the host and never rewritten.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.hpp"

namespace velmor::sidecar_overlay {

// Whether a record of the log text has this identity (its `revision` when
// that is a string, else its `version`). Lines that are not JSON are skipped.
bool is_quarantined(std::string_view log_text, std::string_view identity);

// Appends the record as one compact line in a single write and syncs it.
Status append_quarantine_record(const std::filesystem::path& log_path, const nlohmann::json& record);

}  // namespace velmor::sidecar_overlay
