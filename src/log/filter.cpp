// Event filter from "target=level" directives, chosen by the longest matching
// target prefix.
#include <cstdlib>
#include <optional>

#include "log/log.hpp"

namespace velmor::log {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// 0 = off, else the most verbose level let through.
std::optional<int> parse_level(std::string_view text) {
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 6; ++i) {
    if (equals_ignoring_case(text, kNames[i])) return i;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    // Brackets and braces select spans and fields in richer filter syntaxes;
    // they are not supported, so a directive using them is refused rather
    // than read as something else.
    if (c == ' ' || c == '\t' || c == '=' || c == '[' || c == ']' || c == '{' || c == '}') return false;
  }
  return true;
}

}  // namespace

Result<Filter> Filter::parse(std::string_view spec) {
  Filter filter;
  std::size_t pos = 0;
  while (pos <= spec.size()) {
    auto comma = spec.find(',', pos);
    if (comma == std::string_view::npos) comma = spec.size();
    const std::string_view directive = trim(spec.substr(pos, comma - pos));
    pos = comma + 1;
    if (directive.empty()) continue;  // "a=info," or "a=info,,b=debug"

    const auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      const auto level = parse_level(directive);
      if (!level) return fail("invalid log filter directive: " + std::string(directive));
      filter.directives_.push_back(Directive{std::string(), *level});
      continue;
    }
    const std::string_view target = trim(directive.substr(0, eq));
    const auto level = parse_level(trim(directive.substr(eq + 1)));
    if (!valid_target(target) || !level) return fail("invalid log filter directive: " + std::string(directive));
    filter.directives_.push_back(Directive{std::string(target), *level});
  }
  if (filter.directives_.empty()) return fail("empty log filter");
  return filter;
}

Filter Filter::from_env() {
  if (const char* value = std::getenv("VELMOR_LOG")) {
    if (auto parsed = parse(value)) return std::move(*parsed);
  }
  return std::move(*parse(kDefault));
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // ">=" so that a later directive for the same target overrides an earlier one.
    if (target.starts_with(d.target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  return best != nullptr && static_cast<int>(level) <= best->max_level;
}

}  // namespace velmor::log
