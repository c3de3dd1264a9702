// The command writer against the generic one it replaced: every command,
// with awkward texts in every text field, must come out byte for byte as
// nlohmann's compact dump of the same ordered_json object (UTF-8 kept,
// invalid UTF-8 replaced). The relay has always read that form, so any
// difference is a change of the wire.
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/chunked_writer.hpp"
#include "base/json_string.hpp"
#include "sidecar/messages.hpp"
#include "sidecar/messages_schema.hpp"

namespace velmor::ipc {
namespace {

using C = IpcCommand;
using ordered_json = nlohmann::ordered_json;

// ---- the generic writer, as the oracle ------------------------------------------

ordered_json generic_value(const std::string& text) { return text; }
ordered_json generic_value(bool value) { return value; }
ordered_json generic_value(std::uint32_t value) { return value; }
ordered_json generic_value(std::uint64_t value) { return value; }

template <class Record>
ordered_json generic_object(const Record& record);

ordered_json generic_value(const BrowserCapabilities& capabilities) { return generic_object(capabilities); }

template <class T>
ordered_json generic_value(const std::optional<T>& value) {
  return value ? generic_value(*value) : ordered_json(nullptr);
}

template <class Record>
void generic_fields(const Record& record, ordered_json& object) {
  schema::for_each_field<Record>(
      [&](const auto& field) { object.emplace(std::string(field.key), generic_value(record.*field.pointer)); });
}

template <class Record>
ordered_json generic_object(const Record& record) {
  ordered_json object = ordered_json::object();
  generic_fields(record, object);
  return object;
}

std::string dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string generic_line(const IpcCommand& command) {
  return std::visit(
      [](const auto& alternative) {
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        ordered_json object = ordered_json::object();
        object.emplace("type", std::string(schema::Schema<Alternative>::tag));
        generic_fields(alternative, object);
        return dump(object);
      },
      command.value);
}

// The line as write_command_line hands it on, pieces joined, through a
// buffer of `buffer_size` bytes.
std::string streamed_line(const IpcCommand& command, std::size_t buffer_size) {
  std::string line;
  ChunkedWriter out(buffer_size, [&](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    line += piece;
    return true;
  });
  EXPECT_TRUE(write_command_line(command, out));
  return line;
}

// ---- the texts -------------------------------------------------------------------

// Each is also tried behind 0 to 9 plain bytes, so that what needs care falls
// on every position of the eight-byte words the fast path reads.
const std::vector<std::string>& tricky_texts() {
  static const std::vector<std::string> texts = [] {
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
    std::vector<std::string> base = {
        "",
        "plain text, nothing to escape",
        "\"",
        "\\",
        "\\\"\\\\\"",
        R"({"a":"b\"c","d":[1,2,{"e":"\\n"}]})",  // a result's JSON text, escaped once more
        controls,
        std::string("nul\0inside", 10),
        "\x7f",
        "/",
        "line\xE2\x80\xA8sep\xE2\x80\xA9para",  // U+2028, U+2029
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD \xF4\x8F\xBF\xBF \xC2\x80 \xEF\xBB\xBF",
        // Invalid UTF-8: lone bytes, truncated sequences (mid-text and at the
        // end), overlong forms, surrogates, values above U+10FFFF.
        "\xff",
        "\x80",
        "a\xBF" "b",
        "\xC3",
        "ok\xC3",
        "\xC3(",
        "\xC0\xAF",
        "\xC1\xBF",
        "\xE0\x80\x80",
        "\xE0\x9F\xBF",
        "\xED\xA0\x80",
        "\xED\xBF\xBF",
        "\xE2\x82",
        "\xE2\x82x",
        "\xF0\x80\x80\x80",
        "\xF0\x9F\x98",
        "\xF0\x9F\x98" "A",
        "\xF0\x9F\x98\"",
        "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80",
        "\xF8\x88\x80\x80\x80",
        "\xFE\xFF",
        "\xC3\xC3\xA9",
        "\xE2\x82\xE2\x82\xAC",
        "\n\xC3\n",
    };
    std::vector<std::string> all;
    for (const auto& text : base) {
      for (std::size_t pad = 0; pad <= 9; ++pad) all.push_back(std::string(pad, 'p') + text + std::string(pad, 's'));
    }
    return all;
  }();
  return texts;
}

// Short random texts over the bytes where escaping and UTF-8 decoding change
// course, with a fixed seed so that a failure repeats.
std::vector<std::string> random_texts(std::size_t count) {
  static constexpr unsigned char kBytes[] = {'a', ' ', '"', '\\', '\n', '\t', 0x00, 0x01, 0x1F, 0x20, 0x7F,
                                             0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE2,
                                             0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::mt19937 random(20261215);
  std::uniform_int_distribution<std::size_t> length(0, 40);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kBytes - 1);
  std::uniform_int_distribution<int> any(0, 255);
  std::vector<std::string> texts;
  for (std::size_t n = 0; n < count; ++n) {
    std::string text(length(random), '\0');
    // Half from the awkward bytes only, half from any byte.
    for (auto& c : text) c = static_cast<char>(n % 2 == 0 ? kBytes[pick(random)] : any(random));
    texts.push_back(std::move(text));
  }
  return texts;
}

// Every command with a text field, the text put in each such field in turn.
std::vector<IpcCommand> commands_carrying(const std::string& t) {
  return {
      C::BrowserRegister{t, BrowserCapabilities{true, false, true, false, true, false, true}},
      C::BrowserTabCreated{t, "3", "https://x/", "title", true, 0},
      C::BrowserTabCreated{"r", t, t, t, false, std::numeric_limits<std::uint64_t>::max()},
      C::BrowserEvalResult{t, "1", std::nullopt, std::nullopt},
      C::BrowserEvalResult{"r", t, t, std::nullopt},
      C::BrowserEvalResult{"r", "", std::nullopt, t},
      C::BrowserScreenshotResult{t, "2", t, 0u, std::numeric_limits<std::uint32_t>::max(), t},
      C::BrowserNavigationEvent{t, t, t, true},
      C::BrowserTabClosed{t},
      C::BrowserTabActivated{t},
  };
}

// ---- the cases -------------------------------------------------------------------

TEST(CommandWriter, QuotesTextsAsTheGenericWriterDoes) {
  std::vector<std::string> texts = tricky_texts();
  for (auto& text : random_texts(4000)) texts.push_back(std::move(text));
  for (const auto& text : texts) {
    const std::string expected = dump(ordered_json(text));
    std::string quoted = "prefix:";
    json_string::append_quoted(quoted, text);
    EXPECT_EQ(quoted, "prefix:" + expected) << ::testing::PrintToString(text);
    EXPECT_EQ(json_string::quoted_size(text), expected.size()) << ::testing::PrintToString(text);
  }
}

TEST(CommandWriter, WritesEveryCommandAsTheGenericWriterDoes) {
  std::vector<IpcCommand> commands = {C::Stop{}, C::GetStatus{}, C::GetSyncStatus{}, C::SystemWake{},
                                      C::ListMcpServers{}, C::StopAllMcpServers{}};
  for (const auto& text : tricky_texts()) {
    for (auto& command : commands_carrying(text)) commands.push_back(std::move(command));
  }
  for (const auto& command : commands) {
    const std::string expected = generic_line(command);
    EXPECT_EQ(serialize_command(command), expected);
    // Buffers smaller than an escape, than most texts, and the writer's own.
    for (std::size_t buffer_size : {1u, 5u, 64u * 1024u}) {
      EXPECT_EQ(streamed_line(command, buffer_size), expected + "\n") << buffer_size;
    }
  }
}

// A result as large as the relay's line allows, where the fast path copies
// long runs: still the same bytes, and a single line.
TEST(CommandWriter, WritesALargeResultAsTheGenericWriterDoes) {
  std::string result = "[";
  while (result.size() < 4 * 1024 * 1024) result += R"({"k":"v\u2028 caf)" "\xC3\xA9" R"(\n"},"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",)";
  result += "\xC3]";  // one bad byte near the end
  const C command = C::BrowserEvalResult{"r", "1", result, std::nullopt};
  const std::string expected = generic_line(command) + "\n";
  EXPECT_TRUE(serialize_command(command) + "\n" == expected);
  for (std::size_t buffer_size : {7u, 64u * 1024u}) {
    const std::string line = streamed_line(command, buffer_size);
    EXPECT_TRUE(line == expected) << buffer_size;
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

// Once the reader refuses a piece (the pipe broke), nothing more is handed
// on and the writer says so, whether the piece was gathered in the buffer or
// a long run passed on as it is.
TEST(CommandWriter, StopsAtTheFirstRefusedPiece) {
  const C command = C::BrowserEvalResult{"r", "1", std::string(100, 'x') + "\"" + std::string(100, 'y'), std::nullopt};
  const std::string line = generic_line(command);
  for (std::size_t buffer_size = 4; buffer_size <= 40; ++buffer_size) {
    std::vector<std::string> pieces;
    ChunkedWriter out(buffer_size, [&](std::string_view piece) {
      pieces.emplace_back(piece);
      return pieces.size() < 2;
    });
    EXPECT_FALSE(write_command_line(command, out)) << buffer_size;
    ASSERT_EQ(pieces.size(), 2u) << buffer_size;
    EXPECT_EQ(pieces[0] + pieces[1], line.substr(0, pieces[0].size() + pieces[1].size())) << buffer_size;
  }
}

}  // namespace
}  // namespace velmor::ipc
