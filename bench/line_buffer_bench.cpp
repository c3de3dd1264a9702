// LineBuffer::feed on what a busy relay writes: many small STATUS lines with
// now and then a 1 MB BROWSER_EVAL_SCRIPT line, arriving in pipe-sized chunks.
// The baseline reads the same lines with nlohmann's generic parser, so the
// figures show what the strict reading costs beside it.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "sidecar/line_buffer.hpp"

namespace {

constexpr std::size_t kChunk = 64 * 1024;  // one pipe read
constexpr int kStatusLines = 2000;
constexpr int kScriptLines = 2;
constexpr std::size_t kScriptBytes = 1024 * 1024;

std::string script_line(int n) {
  // Ordinary page script: quotes and line breaks are escaped on the wire.
  const std::string piece = R"(const el = document.querySelector(\"#item-)" + std::to_string(n) +
                            R"(\");\nif (el) { el.click(); }\n)";
  std::string script;
  while (script.size() < kScriptBytes) script += piece;
  return R"({"type":"BROWSER_EVAL_SCRIPT","requestId":"req-)" + std::to_string(n) + R"(","tabId":"3","script":")" +
         script + "\"}\n";
}

// The stream of one benchmark iteration and the number of events in it.
const std::string& stream() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; i < kStatusLines; ++i) {
      if (i % (kStatusLines / kScriptLines) == kStatusLines / kScriptLines / 2) out += script_line(i);
      out += R"({"type":"STATUS","isRunning":true,"extensionConnected":true,"clientCount":)" + std::to_string(i % 7) +
             R"(,"httpsEnabled":true,"httpsPort":3848,"certFingerprint":"AB:CD:EF:01:23:45:67:89"})" + "\n";
    }
    return out;
  }();
  return text;
}
constexpr std::int64_t kEvents = kStatusLines + kScriptLines;

void BM_LineBufferFeedMix(benchmark::State& state) {
  const std::string& text = stream();
  std::int64_t events = 0;
  for (auto _ : state) {
    velmor::ipc::LineBuffer buffer;
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
      auto batch = buffer.feed(std::string_view(text).substr(at, kChunk));
      events += static_cast<std::int64_t>(batch.size());
      benchmark::DoNotOptimize(batch);
    }
  }
  if (events != kEvents * state.iterations()) state.SkipWithError("events lost");
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_LineBufferFeedMix)->Unit(benchmark::kMillisecond);

void BM_BaselineGenericParseMix(benchmark::State& state) {
  const std::string& text = stream();
  std::int64_t events = 0;
  for (auto _ : state) {
    std::string_view rest = text;
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
      auto value = nlohmann::json::parse(rest.substr(0, end));
      benchmark::DoNotOptimize(value);
      ++events;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_BaselineGenericParseMix)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
