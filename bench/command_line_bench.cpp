// Writing a BROWSER_EVAL_RESULT line for the relay's standard input with a
// 1, 8 and 32 MiB result, as the stdin writer does: ipc::write_command_line
// through a 64 KiB buffer into a sink that stands for the pipe and only
// counts the bytes; and, for the size-exact string the tests compare,
// ipc::serialize_command. The baseline is the
// generic path the host used before: the command built as an ordered_json
// object and dumped by nlohmann (same bytes, escaped byte by byte), then the
// "\n" appended. Two kinds of result: the JSON text of one long string (what
// `'x'.repeat(n)` gives, the round-trip benchmark's case) and that of an array
// of small objects, where every few bytes there is a quote to escape.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/chunked_writer.hpp"
#include "sidecar/messages.hpp"

namespace {

using velmor::ipc::IpcCommand;

constexpr std::size_t kMiB = 1024 * 1024;

std::string long_string_result(std::size_t bytes) { return "\"" + std::string(bytes - 2, 'x') + "\""; }

std::string object_array_result(std::size_t bytes) {
  std::string text = "[";
  for (int i = 0; text.size() + 64 < bytes; ++i) {
    if (i > 0) text += ',';
    text += R"({"id":)" + std::to_string(i) + R"(,"name":"item é )" + std::to_string(i) + R"(","ok":true})";
  }
  return text + "]";
}

IpcCommand eval_result(std::string result) {
  return IpcCommand::BrowserEvalResult{"req-17", "3", std::move(result), std::nullopt};
}

// The former writer, kept here as the figure to beat.
std::string generic_line(const IpcCommand& command) {
  const auto& reply = std::get<IpcCommand::BrowserEvalResult>(command.value);
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object.emplace("type", "BROWSER_EVAL_RESULT");
  object.emplace("requestId", reply.request_id);
  object.emplace("tabId", reply.tab_id);
  object.emplace("result", reply.result ? nlohmann::ordered_json(*reply.result) : nlohmann::ordered_json(nullptr));
  object.emplace("error", reply.error ? nlohmann::ordered_json(*reply.error) : nlohmann::ordered_json(nullptr));
  std::string line = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

std::string streamed_line(const IpcCommand& command) {
  std::string line;
  velmor::ChunkedWriter out(64 * 1024, [&](std::string_view piece) {
    line += piece;
    return true;
  });
  velmor::ipc::write_command_line(command, out);
  return line;
}

std::string serialized_line(const IpcCommand& command) { return velmor::ipc::serialize_command(command) + "\n"; }

template <class Make>
IpcCommand checked_command(benchmark::State& state, Make make) {
  IpcCommand command = eval_result(make(static_cast<std::size_t>(state.range(0)) * kMiB));
  const std::string expected = generic_line(command);
  if (streamed_line(command) != expected || serialized_line(command) != expected) {
    state.SkipWithError("line differs from the generic writer's");
  }
  return command;
}

template <class Make>
void streamed(benchmark::State& state, Make make) {
  const IpcCommand command = checked_command(state, make);
  std::size_t bytes = 0;
  velmor::ChunkedWriter out(64 * 1024, [&](std::string_view piece) {
    benchmark::DoNotOptimize(piece.data());
    bytes += piece.size();
    return true;
  });
  for (auto _ : state) velmor::ipc::write_command_line(command, out);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

template <class Make, class Write>
void whole(benchmark::State& state, Make make, Write write) {
  const IpcCommand command = checked_command(state, make);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string line = write(command);
    benchmark::DoNotOptimize(line.data());
    bytes += line.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_StreamedLongString(benchmark::State& state) { streamed(state, long_string_result); }
void BM_SerializedLongString(benchmark::State& state) { whole(state, long_string_result, serialized_line); }
void BM_GenericLongString(benchmark::State& state) { whole(state, long_string_result, generic_line); }
void BM_StreamedObjectArray(benchmark::State& state) { streamed(state, object_array_result); }
void BM_SerializedObjectArray(benchmark::State& state) { whole(state, object_array_result, serialized_line); }
void BM_GenericObjectArray(benchmark::State& state) { whole(state, object_array_result, generic_line); }

}  // namespace

BENCHMARK(BM_StreamedLongString)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializedLongString)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenericLongString)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedObjectArray)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializedObjectArray)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenericObjectArray)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
