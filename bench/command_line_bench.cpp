// Writing a BROWSER_EVAL_RESULT line for the relay's standard input with a
// 1, 8 and 32 MiB result, as ipc::command_line writes it. The baseline is the
// generic path the host used before: the command built as an ordered_json
// object and dumped by nlohmann (same bytes, escaped byte by byte), then the
// "\n" appended. Two kinds of result: the JSON text of one long string (what
// `'x'.repeat(n)` gives, the round-trip benchmark's case) and that of an array
// of small objects, where every few bytes there is a quote to escape.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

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

template <class Make, class Write>
void run(benchmark::State& state, Make make, Write write) {
  const IpcCommand command = eval_result(make(static_cast<std::size_t>(state.range(0)) * kMiB));
  const std::string expected = generic_line(command);
  for (auto _ : state) {
    std::string line = write(command);
    benchmark::DoNotOptimize(line.data());
    if (line.size() != expected.size()) state.SkipWithError("line differs from the generic writer's");
  }
  if (write(command) != expected) state.SkipWithError("line differs from the generic writer's");
  state.SetBytesProcessed(static_cast<std::int64_t>(expected.size()) * state.iterations());
}

void BM_CommandLineLongString(benchmark::State& state) {
  run(state, long_string_result, velmor::ipc::command_line);
}
void BM_GenericLongString(benchmark::State& state) { run(state, long_string_result, generic_line); }
void BM_CommandLineObjectArray(benchmark::State& state) {
  run(state, object_array_result, velmor::ipc::command_line);
}
void BM_GenericObjectArray(benchmark::State& state) { run(state, object_array_result, generic_line); }

}  // namespace

BENCHMARK(BM_CommandLineLongString)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenericLongString)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandLineObjectArray)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenericObjectArray)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
