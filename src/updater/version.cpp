/*
 * Orders semantic versions by precedence. compare_versions parses both sides through parse_strict,
 * which adds identifier rules on top of SemanticVersion::parse. It then compares major, minor and
 * patch as numbers and settles a tie with compare_pre_release, which walks the dot-separated
 * identifiers through compare_identifier. Build metadata is checked for form but never compared.
 */
#include "updater/version.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "context/app_context.hpp"

namespace velmor::updater {
namespace {

// Empty text counts as not numeric, so an empty identifier never takes the numeric path.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty pieces are kept: "a..b" gives a, an empty piece and b, and "" gives one empty piece.
// valid_identifiers then rejects any empty piece.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Dot-separated identifiers of [0-9A-Za-z-], numeric ones without leading zeros.
bool valid_identifiers(std::string_view text, bool numeric_leading_zero_allowed) {
  for (auto part : split_dots(text)) {
    if (part.empty()) return false;
    for (char c : part) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    // Only pre-release identifiers forbid leading zeros, so "1.0.0-01" fails while "1.0.0+01"
    // passes.
    if (!numeric_leading_zero_allowed && all_digits(part) && part.size() > 1 && part.front() == '0') return false;
  }
  return true;
}

Result<context::SemanticVersion> parse_strict(std::string_view text) {
  auto version = context::SemanticVersion::parse(text);
  if (!version) return fail(fmt::format("invalid version {}", text));
  if (!version->pre_release.empty() && !valid_identifiers(version->pre_release, false)) {
    return fail(fmt::format("invalid version {}", text));
  }
  if (!version->build.empty() && !valid_identifiers(version->build, true)) {
    return fail(fmt::format("invalid version {}", text));
  }
  return version;
}

int compare_identifier(std::string_view a, std::string_view b) {
  const bool a_num = all_digits(a);
  const bool b_num = all_digits(b);
  if (a_num && b_num) {
    // No leading zeros, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // When two digit strings have the same length, comparing them as text gives the same order as
    // comparing them as numbers. So "9" < "10" is settled by the size test above, and "12" < "19"
    // by this line.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (a_num != b_num) return a_num ? -1 : 1;  // numeric identifiers rank lower
  const int c = a.compare(b);
  // Alphanumeric identifiers compare by character value, so "RC" ranks below "rc".
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

int compare_pre_release(std::string_view a, std::string_view b) {
  // A release ranks above any of its pre-releases.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  auto left = split_dots(a);
  auto right = split_dots(b);
  for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
    if (int c = compare_identifier(left[i], right[i]); c != 0) return c;
  }
  if (left.size() == right.size()) return 0;
  // When all shared identifiers match, the longer list ranks higher: "alpha" < "alpha.1".
  return left.size() < right.size() ? -1 : 1;
}

}  // namespace

Result<int> compare_versions(std::string_view a, std::string_view b) {
  auto left = parse_strict(a);
  if (!left) return std::unexpected(left.error());
  auto right = parse_strict(b);
  if (!right) return std::unexpected(right.error());
  const unsigned l[] = {left->major, left->minor, left->patch};
  const unsigned r[] = {right->major, right->minor, right->patch};
  for (int i = 0; i < 3; ++i) {
    if (l[i] != r[i]) return l[i] < r[i] ? -1 : 1;
  }
  // Example: "1.2.3-rc.1" against "1.2.3" ties on all three numbers. The release's empty
  // pre-release then ranks higher, giving -1.
  return compare_pre_release(left->pre_release, right->pre_release);
}

}  // namespace velmor::updater
