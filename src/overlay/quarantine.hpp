// Condemning over-the-air publishes and the boot-attempt bookkeeping that
// leads there. A condemned ("bad") publish never runs again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

namespace velmor::sidecar_overlay {

// Spawns without READY after which a publish is condemned at its next start.
inline constexpr std::uint64_t kMaxBootAttempts = 3;

// attempts[publish_id] when it is a non-negative integer, else 0.
std::uint64_t boot_attempts(const nlohmann::json& state, std::string_view publish_id);

// In memory only: appends the id to `bad` (once), clears `current` when it
// names the id, and records the reason in `lastBad`. Members of `bad` that are
// not strings are kept.
void mark_bad(nlohmann::json& state, std::string_view publish_id, std::string_view reason);

// mark_bad on `state`, then the same condemnation written into state.json.
// A failed write is logged; the caller goes on as though it had succeeded
// (the condemnation then simply happens again at the next start).
void quarantine_publish(const std::filesystem::path& relay_data_dir, nlohmann::json& state, std::string_view publish_id,
                        std::string_view reason);

// The relay started from this publish reached READY: its boot attempts go
// back to 0. Writes only when the count is above 0; a failed write is logged.
void record_healthy(const std::filesystem::path& relay_data_dir, std::string_view publish_id);

}  // namespace velmor::sidecar_overlay
