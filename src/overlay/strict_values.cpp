/*
 * Parses the strict integers and dotted versions that admission decisions depend on. version_parts
 * splits a version into numeric parts or rejects the whole text. Both is_strict_version and
 * compare_strict_versions rely on it, so a version either passes the check and can be compared, or
 * fails both.
 */
#include "overlay/strict_values.hpp"

#include <cmath>
#include <vector>

namespace velmor::admission {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The parts of a strict version, or nothing.
std::optional<std::vector<std::uint32_t>> version_parts(std::string_view text) {
  std::vector<std::uint32_t> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // Rejects "", "1.", ".1" and "1..2". At most nine digits keeps the value at or below
    // 999,999,999, which fits in uint32 without overflow.
    if (part.empty() || part.size() > 9) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : part) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

std::optional<std::uint32_t> parse_strict_integer(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  // 5.0 passes as 5, while 5.5, NaN and infinity are refused.
  if (!std::isfinite(number) || number != std::trunc(number)) return std::nullopt;
  // The upper bound is INT32_MAX, so the cast below cannot overflow.
  if (number < 0 || number > 2'147'483'647.0) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

bool is_strict_version(std::string_view text) { return version_parts(text).has_value(); }

std::optional<std::strong_ordering> compare_strict_versions(std::string_view a, std::string_view b) {
  const auto left = version_parts(a);
  if (!left) return std::nullopt;
  const auto right = version_parts(b);
  if (!right) return std::nullopt;
  const std::size_t count = std::max(left->size(), right->size());
  for (std::size_t i = 0; i < count; ++i) {
    // Example: "1.2" against "1.2.0" gives count 3; at i = 2 both sides are 0, so the result is
    // equal.
    const std::uint32_t l = i < left->size() ? (*left)[i] : 0;
    const std::uint32_t r = i < right->size() ? (*right)[i] : 0;
    if (l != r) return l <=> r;
  }
  return std::strong_ordering::equal;
}

}  // namespace velmor::admission
