// Reading one relay line into an IpcEvent. Relay lines come from another
// program: whatever they hold, reading ends in an event or an error text,
// and error texts never quote string values (a refused line may carry the
// session secret, and the error text is logged).
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/strict_json.hpp"
#include "sidecar/messages.hpp"
#include "sidecar/messages_schema.hpp"

namespace velmor::ipc {
namespace {

using json = nlohmann::json;
using schema::Presence;
using schema::Schema;

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string size_text(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

// The field types that a string on the wire is read into, and that carry a bound.
template <class T>
inline constexpr bool kIsText = std::is_same_v<T, std::string> || std::is_same_v<T, SessionSecret>;
template <class T>
inline constexpr bool kIsText<std::optional<T>> = kIsText<T>;

struct FieldLimit {
  std::string_view key;
  std::size_t limit;
};

constexpr FieldLimit kFieldLimits[] = {
    {"requestId", kRequestIdLimit},
    {"tabId", kTabIdLimit},
    {"url", kUrlLimit},
    {"script", kScriptLimit},
    {"title", kNotificationTitleLimit},
    {"body", kNotificationBodyLimit},
    {"error", kErrorTextLimit},
    {"text", kTranscriptionLimit},
    {"dataDir", kDataDirLimit},
    {"type", kShortFieldLimit},
    {"action", kShortFieldLimit},
    {"threadId", kShortFieldLimit},
    {"relaySessionSecret", kShortFieldLimit},
    {"certFingerprint", kShortFieldLimit},
    {"extensionBuild", kShortFieldLimit},
    {"uiAssetsVersion", kShortFieldLimit},
    {"agentBundleVersion", kShortFieldLimit},
};

// A text field past its bound: the line is refused when it is the request's
// id, else the event is kept with the field's member empty and the first
// such field named.
Status over_limit(std::string_view key, std::optional<IpcEvent::OversizedField>& oversized) {
  const std::size_t limit = field_limit(key);
  if (key == "requestId") return fail(fmt::format("field `{}` is longer than {}", key, size_text(limit)));
  if (!oversized) oversized = IpcEvent::OversizedField{key, limit};
  return {};
}
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::unexpected<velmor::Error> wrong_type(std::string_view key, std::string_view expected, const json& found) {
  return fail(fmt::format("invalid type for field `{}`: expected {}, found {}", key, expected,
                          strict_json::kind_name(found)));
}

// ---- one value into one member ----------------------------------------------------

template <class T>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(T) == 2) return "an unsigned 16-bit integer";
  if constexpr (sizeof(T) == 4) return "an unsigned 32-bit integer";
  return "an unsigned 64-bit integer";
}

Status convert(json& value, std::string& out, std::string_view key) {
  if (!value.is_string()) return wrong_type(key, "a string", value);
  out = std::move(value.get_ref<std::string&>());
  return {};
}

Status convert(json& value, bool& out, std::string_view key) {
  if (!value.is_boolean()) return wrong_type(key, "a boolean", value);
  out = value.get<bool>();
  return {};
}

template <class T>
  requires std::is_unsigned_v<T> && (!std::is_same_v<T, bool>)
Status convert(json& value, T& out, std::string_view key) {
  if (auto number = strict_json::unsigned_at_most(value, std::numeric_limits<T>::max())) {
    out = static_cast<T>(*number);
    return {};
  }
  if (value.is_number_unsigned()) {
    return fail(fmt::format("invalid value for field `{}`: {} is out of range for {}", key,
                            value.get<std::uint64_t>(), unsigned_name<T>()));
  }
  return wrong_type(key, unsigned_name<T>(), value);
}

Status convert(json& value, float& out, std::string_view key) {
  if (!value.is_number()) return wrong_type(key, "a number", value);
  double number = value.get<double>();
  // Converting a double beyond the float range is undefined; the nearest
  // float there is the infinity of that sign.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (number > kMax) {
    out = std::numeric_limits<float>::infinity();
  } else if (number < -kMax) {
    out = -std::numeric_limits<float>::infinity();
  } else {
    out = static_cast<float>(number);
  }
  return {};
}

Status convert(json& value, SessionSecret& out, std::string_view key) {
  std::string text;
  if (auto status = convert(value, text, key); !status) return status;
  out = SessionSecret(std::move(text));
  return {};
}

Status convert(json& value, std::vector<json>& out, std::string_view key) {
  if (!value.is_array()) return wrong_type(key, "an array", value);
  out = std::move(value.get_ref<json::array_t&>());
  return {};
}

template <class T>
Status convert(json& value, std::optional<T>& out, std::string_view key) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto status = convert(value, inner, key); !status) return status;
  out = std::move(inner);
  return {};
}

// ---- one alternative ------------------------------------------------------------------

// The object form: members in any order; `type` (at type_index) is already
// read; keys the alternative does not define are ignored.
template <class Alternative>
Result<IpcEvent> read_members(std::vector<strict_json::Member>& members, std::size_t type_index) {
  Alternative event{};
  std::optional<IpcEvent::OversizedField> oversized;
  std::array<bool, schema::kFieldCount<Alternative> + 1> seen{};
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i == type_index) continue;
    auto& member = members[i];
    Status status;
    schema::with_field_keyed<Alternative>(member.key, [&](std::size_t index, const auto& field) {
      if (seen[index]) {
        status = fail(duplicate_field(field.key));
        return;
      }
      seen[index] = true;
      using Type = typename std::remove_cvref_t<decltype(field)>::Type;
      if (member.over_limit && kIsText<Type>) {
        status = over_limit(field.key, oversized);
      } else if (member.over_limit) {
        // A string where no text belongs: the usual type error, from a
        // string the reader did not have to keep.
        json placeholder = "";
        status = convert(placeholder, event.*field.pointer, field.key);
      } else {
        status = convert(member.value, event.*field.pointer, field.key);
      }
    });
    if (!status) return std::unexpected(status.error());
  }
  std::size_t index = 0;
  Status missing;
  schema::for_each_field<Alternative>([&](const auto& field) {
    if (missing && !seen[index] && field.presence == Presence::Required) missing = fail(missing_field(field.key));
    ++index;
  });
  if (!missing) return std::unexpected(missing.error());
  IpcEvent result(std::move(event));
  result.oversized = oversized;
  return result;
}

// The array form: the tag, then exactly the alternative's fields in declared
// order; only a defaulted last field may be left off.
template <class Alternative>
Result<IpcEvent> read_positional(json::array_t& elements) {
  constexpr std::size_t count = schema::kFieldCount<Alternative>;
  std::size_t least = count;
  if constexpr (count > 0) {
    if (std::get<count - 1>(Schema<Alternative>::fields).presence == Presence::DefaultWhenAbsent) least = count - 1;
  }
  const std::size_t given = elements.size() - 1;
  if (given < least || given > count) {
    std::string expected =
        least == count ? fmt::format("{}", count + 1) : fmt::format("{} or {}", least + 1, count + 1);
    return fail(fmt::format("invalid length {} for `{}`: expected {} elements", elements.size(),
                            Schema<Alternative>::tag, expected));
  }
  Alternative event{};
  std::optional<IpcEvent::OversizedField> oversized;
  std::size_t index = 0;
  Status status;
  schema::for_each_field<Alternative>([&](const auto& field) {
    std::size_t position = ++index;
    if (!status || position > given) return;
    using Type = typename std::remove_cvref_t<decltype(field)>::Type;
    // The positional form, which no relay writes, is read whole first; its
    // texts are held to the same bounds before they go further.
    json& value = elements[position];
    if (kIsText<Type> && value.is_string() && value.get_ref<const std::string&>().size() > field_limit(field.key)) {
      status = over_limit(field.key, oversized);
      return;
    }
    status = convert(value, event.*field.pointer, field.key);
  });
  if (!status) return std::unexpected(status.error());
  IpcEvent result(std::move(event));
  result.oversized = oversized;
  return result;
}

// ---- selecting the alternative by its tag -------------------------------------------------

struct Reader {
  std::string_view tag;
  Result<IpcEvent> (*members)(std::vector<strict_json::Member>&, std::size_t);
  Result<IpcEvent> (*positional)(json::array_t&);
};

// One reader per tagged alternative: every alternative but the last, Unknown.
constexpr std::size_t kTagged = std::variant_size_v<IpcEvent::Variant> - 1;
static_assert(std::is_same_v<std::variant_alternative_t<kTagged, IpcEvent::Variant>, IpcEvent::Unknown>);

constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Reader, kTagged>{
      Reader{Schema<std::variant_alternative_t<I, IpcEvent::Variant>>::tag,
             &read_members<std::variant_alternative_t<I, IpcEvent::Variant>>,
             &read_positional<std::variant_alternative_t<I, IpcEvent::Variant>>}...};
}(std::make_index_sequence<kTagged>{});

const Reader* reader_for(std::string_view tag) {
  for (const auto& reader : kReaders) {
    if (reader.tag == tag) return &reader;
  }
  return nullptr;  // IpcEvent::Unknown
}

Result<IpcEvent> read_object(std::vector<strict_json::Member>& members) {
  std::optional<std::size_t> type_index;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key != "type") continue;
    if (type_index) return fail(duplicate_field("type"));
    if (!members[i].value.is_string() && !members[i].over_limit) {
      return wrong_type("type", "a string", members[i].value);
    }
    type_index = i;
  }
  if (!type_index) return fail(missing_field("type"));
  // A tag past the bound is none this host knows.
  if (members[*type_index].over_limit) return IpcEvent(IpcEvent::Unknown{});
  const Reader* reader = reader_for(members[*type_index].value.get_ref<const std::string&>());
  if (!reader) return IpcEvent(IpcEvent::Unknown{});
  return reader->members(members, *type_index);
}

Result<IpcEvent> read_array(json::array_t& elements) {
  if (elements.empty()) return fail(missing_field("type"));
  if (!elements[0].is_string()) return wrong_type("type", "a string", elements[0]);
  const Reader* reader = reader_for(elements[0].get_ref<const std::string&>());
  if (!reader) return IpcEvent(IpcEvent::Unknown{});
  return reader->positional(elements);
}

}  // namespace

std::size_t field_limit(std::string_view key) {
  for (const auto& field : kFieldLimits) {
    if (field.key == key) return field.limit;
  }
  return 0;
}

std::string oversized_text(const IpcEvent::OversizedField& field) {
  return fmt::format("Field `{}` is longer than {}", field.key, size_text(field.limit));
}

std::string_view event_tag(const IpcEvent& event) {
  return std::visit([](const auto& alternative) { return Schema<std::remove_cvref_t<decltype(alternative)>>::tag; },
                    event.value);
}

Result<IpcEvent> parse_event(std::string_view line) {
  auto document = strict_json::read_document(line, &field_limit);
  if (!document) return std::unexpected(document.error());
  if (document->is_object) return read_object(document->members);
  if (document->value.is_array()) return read_array(document->value.get_ref<json::array_t&>());
  return fail(fmt::format("invalid type: expected an object or an array, found {}",
                          strict_json::kind_name(document->value)));
}

}  // namespace velmor::ipc
