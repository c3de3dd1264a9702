// The process-wide subscriber: filtering, formatting, one writer at a time,
// write errors dropped, and a single installation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "log/size_rotating_writer.hpp"
#include "support/temp_dir.hpp"

namespace velmor::log {
namespace {

// Records lines; fails on demand; notices two writers inside write() at once.
struct Capture {
  // Guards lines, which the worker threads append to; the tests read lines without it, only after
  // every writer has finished or been joined.
  std::mutex mutex;
  std::vector<std::string> lines;
  // Counts callers currently inside write(); a caller that finds it already above zero sets
  // overlapped, which is how an unserialised subscriber shows up.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // exchange(false) clears the flag as it reads it, so setting it once fails exactly one following
  // write.
  std::atomic<bool> fail_next{false};
};

class CaptureSink final : public Sink {
 public:
  explicit CaptureSink(std::shared_ptr<Capture> capture) : capture_(std::move(capture)) {}
  Result<std::size_t> write(std::string_view bytes) override {
    // Yielding while counted as inside widens the window in which a second thread could enter, so
    // a missing lock in the subscriber is likely to be caught.
    if (capture_->inside.fetch_add(1) != 0) capture_->overlapped = true;
    std::this_thread::yield();
    // On failure nothing is recorded and only the error goes back, so lines holds just the events
    // the subscriber wrote successfully.
    Result<std::size_t> result = bytes.size();
    if (capture_->fail_next.exchange(false)) {
      result = fail("disk full");
    } else {
      std::lock_guard lock(capture_->mutex);
      capture_->lines.emplace_back(bytes);
    }
    capture_->inside.fetch_sub(1);
    return result;
  }

 private:
  std::shared_ptr<Capture> capture_;
};

// Swaps the global subscriber's sink and filter for each test; the shared Capture lets the test
// keep reading what the sink saw after the subscriber owns the sink. The spec must parse, since
// the result is dereferenced unchecked.
std::shared_ptr<Capture> capture_with(std::string_view spec) {
  auto capture = std::make_shared<Capture>();
  replace_for_tests(std::make_unique<CaptureSink>(capture), *Filter::parse(spec));
  return capture;
}

// With velmor=info, the sidecar info and the app error pass, the sidecar debug is below the level,
// and the gio target matches no directive; the level is right-aligned to five characters, hence
// two spaces before INFO.
TEST(Subscriber, FiltersAndFormatsEvents) {
  auto capture = capture_with("velmor=info");
  info(kSidecar, "Spawning sidecar", {field("port", 3847)});
  debug_event(kSidecar, "too detailed");
  warn("gio", "library noise");
  error(kApp, "failed", {display("error", "boom")});

  ASSERT_EQ(capture->lines.size(), 2u);
  EXPECT_THAT(capture->lines[0],
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{6}Z  INFO "
                                      "velmor_lib::sidecar: Spawning sidecar port=3847\n"));
  EXPECT_THAT(capture->lines[1], ::testing::EndsWith("Z ERROR velmor_lib: failed error=boom\n"));
  EXPECT_TRUE(enabled(Level::Info, kWindow));
  EXPECT_FALSE(enabled(Level::Debug, kWindow));
  // A target the filter does not name stays off even at Error.
  EXPECT_FALSE(enabled(Level::Error, "gio"));
}

// Only the first write fails; the second event must still arrive, so a failed write is dropped
// rather than kept for later or left to stop logging.
TEST(Subscriber, WriteErrorLosesOnlyThatEvent) {
  auto capture = capture_with("velmor=debug");
  capture->fail_next = true;
  info(kApp, "lost");
  info(kApp, "kept");
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_THAT(capture->lines[0], ::testing::EndsWith("velmor_lib: kept\n"));
}

// 4 threads by 200 events is 800 lines; the jthreads join at the end of the inner block, before
// any check, and one newline per line shows no event was split or merged.
TEST(Subscriber, WritesOneEventAtATime) {
  auto capture = capture_with("velmor=debug");
  constexpr int kThreads = 4;
  constexpr int kEvents = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEvents; ++i) info(kApp, "event", {field("thread", t), field("i", i)});
      });
    }
  }
  EXPECT_FALSE(capture->overlapped);
  EXPECT_EQ(capture->lines.size(), static_cast<std::size_t>(kThreads * kEvents));
  for (const auto& line : capture->lines) {
    ASSERT_THAT(line, ::testing::EndsWith("\n"));
    ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
}

// Uses the real file writer under the default filter: the relay's stderr target and the sidecar's
// own debug line pass, gio is dropped, and a path field is written quoted.
TEST(Subscriber, EventsReachTheRotatingWriter) {
  velmor::testing::TempDir dir;
  auto writer = SizeRotatingWriter::open(dir.path(), "desktop.log", 50'000'000, 4);
  ASSERT_TRUE(writer.has_value()) << writer.error().text();
  replace_for_tests(std::move(*writer), *Filter::parse(Filter::kDefault));
  info(kRelayStderr, "relay says hi");
  info("gio", "dropped by the default filter");
  debug_event(kSidecar, "own debug line", {field("path", std::filesystem::path("/x"))});
  // Replacing the sink with nullptr releases the writer, so the file is closed before it is read.
  replace_for_tests(nullptr, *Filter::parse("off"));  // closes the file

  const std::string text = dir.read("desktop.log");
  EXPECT_THAT(text, ::testing::HasSubstr("  INFO sidecar::stderr: relay says hi\n"));
  EXPECT_THAT(text, ::testing::HasSubstr(" DEBUG velmor_lib::sidecar: own debug line path=\"/x\"\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("gio")));
}

// A second install fails with an error and leaves the first sink and filter in place, so later
// events reach only the first Capture.
TEST(Subscriber, InstallsOnlyOnce) {
  auto first = std::make_shared<Capture>();
  auto second = std::make_shared<Capture>();
  ASSERT_TRUE(install(std::make_unique<CaptureSink>(first), *Filter::parse("velmor=info")).has_value());
  auto again = install(std::make_unique<CaptureSink>(second), *Filter::parse("trace"));
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().text(), ::testing::StartsWith("a global subscriber is already installed"));

  info(kApp, "to the first sink");
  EXPECT_EQ(first->lines.size(), 1u);
  EXPECT_TRUE(second->lines.empty());
}

// With no sink, enabled() is false even for Error under a trace filter, and logging becomes a
// no-op.
TEST(Subscriber, NothingWrittenWithoutASink) {
  replace_for_tests(nullptr, *Filter::parse("trace"));
  EXPECT_FALSE(enabled(Level::Error, kApp));
  error(kApp, "goes nowhere");  // must not crash
}

}  // namespace
}  // namespace velmor::log
