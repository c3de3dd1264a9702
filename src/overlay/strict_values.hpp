// The strict numbers and versions that manifests, build facts and host facts
// are written in. Lenient forms ("v1.2", "1.2-beta", 1.5) are refused rather
// than guessed at, so a bundle is never judged on a misread value.
#pragma once

#include <compare>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace velmor::admission {

// A JSON number that is finite, integral and within 0..2,147,483,647, in any
// notation (5.0 reads as 5); nothing for anything else.
std::optional<std::uint32_t> parse_strict_integer(const nlohmann::json& value);

// One or more "."-separated parts of 1 to 9 ASCII digits.
bool is_strict_version(std::string_view text);

// Part by part as numbers, a missing part counting as 0 (1.2 == 1.2.0 ==
// 01.2); nothing when either text is not a strict version.
std::optional<std::strong_ordering> compare_strict_versions(std::string_view a, std::string_view b);

}  // namespace velmor::admission
