// Strict reading of one JSON text, for formats that refuse what a generic
// JSON value would quietly accept: a field given twice, trailing text, and
// numbers of the wrong kind. Values are nlohmann values whose number kinds
// follow the text: written without sign, fraction or exponent an unsigned
// integer, with a minus sign a negative integer, otherwise floating point;
// that is what lets a record reader refuse -1 or 3847.0 for a port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace velmor::strict_json {

// Deeper nesting is refused: writing and redacting values recurse, so an
// unbounded depth from outside would be an unbounded stack.
inline constexpr std::size_t kMaxDepth = 256;

struct Member {
  std::string key;
  nlohmann::json value;
  // The member was a string longer than the limit given for its key: it was
  // read and checked like any other, but its text was not kept (`value` is
  // null), so a huge field costs a scan rather than a copy.
  bool over_limit = false;
};

// The most bytes (UTF-8, escapes decoded) that a string member of the
// outermost object may take, asked with the member's key.
using MemberLimit = std::size_t (*)(std::string_view key);

// The outermost value of one JSON text. An outermost object keeps its members
// in the order written, a repeated key included, so that a record reader can
// refuse a field given twice; nested objects are generic values, where a
// repeated key keeps its last value.
struct Document {
  bool is_object = false;
  std::vector<Member> members;  // the outermost object's members, when is_object
  nlohmann::json value;         // the outermost value otherwise (array or scalar)
};

// Exactly one JSON value, optionally surrounded by JSON white space. Error
// texts describe the problem and its position without quoting the input, so
// they may be logged even when the text carries secrets.
// With `limit`, the outermost object's string members longer than their
// key's limit are not kept (Member::over_limit); nested values and an
// outermost array are read whole.
Result<Document> read_document(std::string_view text, MemberLimit limit = nullptr);

// The same rules, giving a generic value (a repeated key keeps its last value).
Result<nlohmann::json> read_value(std::string_view text);

// "string", "boolean", "null", "array", "object", "unsigned integer",
// "negative integer" or "floating-point number": for error texts.
std::string_view kind_name(const nlohmann::json& value);

// The value when it is an integer written without sign, fraction or exponent
// and no larger than `max`; otherwise nothing.
std::optional<std::uint64_t> unsigned_at_most(const nlohmann::json& value, std::uint64_t max);

}  // namespace velmor::strict_json
