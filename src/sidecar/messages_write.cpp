// Writing IpcCommands as the relay reads them: one compact JSON object, `type`
// first and then every key of the command in wire order, none left out.
#include "sidecar/messages.hpp"
#include "sidecar/messages_schema.hpp"

namespace velmor::ipc {
namespace {

using ordered_json = nlohmann::ordered_json;

ordered_json wire_value(const std::string& text) { return text; }
ordered_json wire_value(bool value) { return value; }
ordered_json wire_value(std::uint32_t value) { return value; }
ordered_json wire_value(std::uint64_t value) { return value; }

template <class Record>
ordered_json wire_object(const Record& record);

ordered_json wire_value(const BrowserCapabilities& capabilities) { return wire_object(capabilities); }

template <class T>
ordered_json wire_value(const std::optional<T>& value) {
  return value ? wire_value(*value) : ordered_json(nullptr);
}

template <class Record>
void write_fields(const Record& record, ordered_json& object) {
  schema::for_each_field<Record>(
      [&](const auto& field) { object.emplace(std::string(field.key), wire_value(record.*field.pointer)); });
}

template <class Record>
ordered_json wire_object(const Record& record) {
  ordered_json object = ordered_json::object();
  write_fields(record, object);
  return object;
}

}  // namespace

std::string serialize_command(const IpcCommand& command) {
  return std::visit(
      [](const auto& alternative) {
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        ordered_json object = ordered_json::object();
        object.emplace("type", std::string(schema::Schema<Alternative>::tag));
        write_fields(alternative, object);
        // Texts come from pages and tab titles: invalid UTF-8 is replaced by
        // U+FFFD rather than refusing (and losing) the whole reply.
        return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
      },
      command.value);
}

}  // namespace velmor::ipc
