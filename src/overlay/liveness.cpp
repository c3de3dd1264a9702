/*
 * Advances the liveness streak once per spawn. The stored streak continues only when both its
 * publish id and its recorded poll attempt are unchanged; otherwise a new one starts at one boot,
 * so any new poll attempt ends the streak.
 */
#include "overlay/liveness.hpp"

#include <fmt/format.h>

#include "base/timestamp.hpp"
#include "overlay/state_files.hpp"
#include "overlay/strict_values.hpp"

namespace velmor::sidecar_overlay {

std::variant<nlohmann::json, Condemnation> liveness_step(const nlohmann::json& liveness, std::string_view publish_id,
                                                         const nlohmann::json& last_poll_attempt,
                                                         std::uint64_t now_ms) {
  const nlohmann::json& streak_id = member_or_null(liveness, "publishId");
  const bool same_streak = streak_id.is_string() && streak_id.get_ref<const std::string&>() == publish_id &&
                           member_or_null(liveness, "attempt") == last_poll_attempt;
  const auto boots = admission::parse_strict_integer(member_or_null(liveness, "boots"));
  const nlohmann::json& since_text = member_or_null(liveness, "since");
  const std::optional<std::uint64_t> started =
      since_text.is_string() ? ms_from_iso(since_text.get_ref<const std::string&>()) : std::nullopt;

  // A streak with an unreadable boot count or start time is replaced by a new one rather than
  // condemned.
  if (same_streak && boots && started) {
    const std::uint64_t since = *started;
    // A clock set back before the streak began never condemns: the age of
    // the streak is unknown then.
    if (now_ms < since || *boots < kLivenessBootLimit || now_ms - since < kLivenessMinAgeMs) {
      nlohmann::json next = liveness;
      next["boots"] = static_cast<std::uint64_t>(*boots) + 1;
      return next;
    }
    return Condemnation{
        fmt::format("never recorded a poll attempt in {} boots over {} h", *boots, (now_ms - since) / 3'600'000)};
  }

  return nlohmann::json{{"publishId", std::string(publish_id)},
                        {"attempt", last_poll_attempt},
                        {"boots", 1},
                        {"since", iso_from_ms(now_ms)}};
}

}  // namespace velmor::sidecar_overlay
