// The liveness streak: boots of one publish during which the relay never
// recorded an update-poll attempt. A publish that boots but never gets that
// far would otherwise run forever, since reaching READY resets its boot
// attempts.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace velmor::sidecar_overlay {

// Why a publish must be condemned.
struct Condemnation {
  std::string reason;
  bool operator==(const Condemnation&) const = default;
};

// Boots of a streak at which condemnation becomes possible, and the age the
// streak must also have reached.
inline constexpr std::uint32_t kLivenessBootLimit = 5;
inline constexpr std::uint64_t kLivenessMinAgeMs = 86'400'000;

// One spawn's step of the streak. `liveness` is the state's `liveness` value
// and `last_poll_attempt` its `lastPollAttemptAt` (null when absent). Returns
// the liveness object to store, or the condemnation
// "never recorded a poll attempt in {boots} boots over {hours} h".
std::variant<nlohmann::json, Condemnation> liveness_step(const nlohmann::json& liveness, std::string_view publish_id,
                                                         const nlohmann::json& last_poll_attempt, std::uint64_t now_ms);

}  // namespace velmor::sidecar_overlay
