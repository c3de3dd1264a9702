// Writing IpcCommands as the relay reads them: one compact JSON object, `type`
// first and then every key of the command in wire order, none left out.
//
// The bytes are those of nlohmann's compact dump of the command as an
// ordered_json object (UTF-8 kept, invalid UTF-8 replaced), but written
// straight from the record: a script's result can be tens of megabytes, and
// building a JSON value of it and escaping it byte by byte took most of the
// time of a reply. The relay's standard input gets the line streamed
// (write_command_line: long runs of a text pass on uncopied); as one string
// (serialize_command) it is measured first and then written into one
// allocation of its exact size. Every form walks the same code.
#include <cassert>
#include <charconv>
#include <cstring>

#include "base/json_string.hpp"
#include "sidecar/messages.hpp"
#include "sidecar/messages_schema.hpp"

namespace velmor::ipc {
namespace {

// The sizing pass.
struct Measure {
  std::size_t size = 0;
  void raw(std::string_view bytes) { size += bytes.size(); }
  void quoted(std::string_view text) { size += json_string::quoted_size(text); }
};

// The writing pass, into room the sizing pass measured.
struct Write {
  char* at;
  void raw(std::string_view bytes) {
    std::memcpy(at, bytes.data(), bytes.size());
    at += bytes.size();
  }
  void quoted(std::string_view text) { at = json_string::write_quoted(text, at); }
};

// Straight to the reader, in pieces.
struct Stream {
  ChunkedWriter& out;
  void raw(std::string_view bytes) { out.put(bytes.data(), bytes.size()); }
  void quoted(std::string_view text) { json_string::put_quoted(text, out); }
};

template <class Line>
void put_value(const std::string& text, Line& line) {
  line.quoted(text);
}
template <class Line>
void put_value(bool value, Line& line) {
  line.raw(value ? "true" : "false");
}
template <class Line, class Unsigned>
  requires std::is_same_v<Unsigned, std::uint32_t> || std::is_same_v<Unsigned, std::uint64_t>
void put_value(Unsigned value, Line& line) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  line.raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

template <class Record, class Line>
void put_fields(const Record& record, Line& line, bool first);

template <class Line>
void put_value(const BrowserCapabilities& capabilities, Line& line) {
  line.raw("{");
  put_fields(capabilities, line, true);
  line.raw("}");
}

template <class T, class Line>
void put_value(const std::optional<T>& value, Line& line) {
  if (value) {
    put_value(*value, line);
  } else {
    line.raw("null");
  }
}

template <class Record, class Line>
void put_fields(const Record& record, Line& line, bool first) {
  schema::for_each_field<Record>([&](const auto& field) {
    if (!first) line.raw(",");
    first = false;
    line.quoted(field.key);
    line.raw(":");
    put_value(record.*field.pointer, line);
  });
}

template <class Alternative, class Line>
void put_command(const Alternative& alternative, Line& line) {
  line.raw("{");
  line.quoted("type");
  line.raw(":");
  line.quoted(schema::Schema<Alternative>::tag);
  put_fields(alternative, line, false);
  line.raw("}");
}

std::string command_text(const IpcCommand& command) {
  return std::visit(
      [](const auto& alternative) {
        Measure measure;
        put_command(alternative, measure);
        const std::size_t size = measure.size;
        std::string text;
        // No zero fill before the writing. (GCC 12 hands the callback the
        // capacity rather than the size asked for, so `size` is ours.)
        text.resize_and_overwrite(size, [&](char* data, std::size_t) {
          Write write{data};
          put_command(alternative, write);
          assert(write.at == data + size);
          return size;
        });
        return text;
      },
      command.value);
}

}  // namespace

std::string serialize_command(const IpcCommand& command) { return command_text(command); }

bool write_command_line(const IpcCommand& command, ChunkedWriter& out) {
  std::visit(
      [&out](const auto& alternative) {
        Stream stream{out};
        put_command(alternative, stream);
        stream.raw("\n");
      },
      command.value);
  return out.finish();
}

}  // namespace velmor::ipc
