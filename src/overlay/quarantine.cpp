/*
 * Keeps the condemnation and boot-attempt fields of the sidecar-ota state. mark_bad edits a state
 * in memory, quarantine_publish applies that edit both to the caller's copy and to the file, and
 * record_healthy clears a publish's count after READY.
 */
#include "overlay/quarantine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "log/log.hpp"
#include "overlay/log_target.hpp"
#include "overlay/state_files.hpp"

namespace velmor::sidecar_overlay {

using nlohmann::json;

std::uint64_t boot_attempts(const nlohmann::json& state, std::string_view publish_id) {
  return unsigned_integer(member_or_null(member_or_null(state, "attempts"), publish_id)).value_or(0);
}

void mark_bad(nlohmann::json& state, std::string_view publish_id, std::string_view reason) {
  const json& old_bad = member_or_null(state, "bad");
  // A bad value that is not an array is replaced by one holding only this id; an id already listed
  // leaves the array untouched.
  json bad = old_bad.is_array() ? old_bad : json::array();
  const bool listed = std::any_of(bad.begin(), bad.end(), [&](const json& member) {
    return member.is_string() && member.get_ref<const std::string&>() == publish_id;
  });
  if (!listed) {
    bad.push_back(std::string(publish_id));
    state["bad"] = std::move(bad);
  }

  const json& current_id = member_or_null(member_or_null(state, "current"), "publishId");
  if (current_id.is_string() && current_id.get_ref<const std::string&>() == publish_id) state["current"] = nullptr;

  // lastBad is overwritten even for an id that was already bad, so it names the latest
  // condemnation.
  state["lastBad"] = json{{"version", std::string(publish_id)}, {"reason", std::string(reason)}};
}

void quarantine_publish(const std::filesystem::path& relay_data_dir, nlohmann::json& state, std::string_view publish_id,
                        std::string_view reason) {
  // The copy is taken before mark_bad edits state in place; rewrite_state gets the unmarked copy,
  // and the callback repeats the same mark on the state it supplies.
  const json known = state;
  mark_bad(state, publish_id, reason);
  const Status written =
      rewrite_state(relay_data_dir, known, [&](json& fresh) { mark_bad(fresh, publish_id, reason); });
  if (!written)
    log::error(kLogTarget,
               fmt::format("sidecar-ota: could not persist quarantine of {}: {}", log::clip_for_log(publish_id),
                           written.error().text()));
}

void record_healthy(const std::filesystem::path& relay_data_dir, std::string_view publish_id) {
  json state = read_state(relay_data_dir);
  // No write happens when the count already reads 0.
  if (boot_attempts(state, publish_id) == 0) return;
  object_field(state)[std::string(publish_id)] = 0;
  const Status written = write_json_atomic(state_path(relay_data_dir), state);
  if (!written)
    log::warn(kLogTarget,
              fmt::format("sidecar-ota: could not reset boot attempts for {}: {}", log::clip_for_log(publish_id),
                          written.error().text()));
}

}  // namespace velmor::sidecar_overlay
