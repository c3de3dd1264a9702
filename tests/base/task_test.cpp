#include "base/task.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace velmor {
namespace {

using namespace std::chrono_literals;

TEST(SpawnTask, RunsWorkOnAnotherThread) {
  std::promise<std::thread::id> ran;
  auto done = ran.get_future();
  ASSERT_TRUE(spawn_task([&ran] { ran.set_value(std::this_thread::get_id()); }, "test-task"));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());
}

// Points standard error at a file for the life of the object, so that a report
// written later by another thread can be awaited.
class StderrToFile {
 public:
  StderrToFile() : path_(dir_ / "stderr.txt") {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string text() const { return dir_.read("stderr.txt"); }

 private:
  velmor::testing::TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST(SpawnTask, EscapingExceptionIsContained) {
  StderrToFile captured;
  std::promise<void> threw;
  auto thrown = threw.get_future();
  ASSERT_TRUE(spawn_task(
      [&threw] {
        threw.set_value();
        throw std::runtime_error("boom");
      },
      "thrower"));
  ASSERT_EQ(thrown.wait_for(30s), std::future_status::ready);

  // The process survives, and later tasks still run.
  std::promise<void> after;
  auto after_done = after.get_future();
  ASSERT_TRUE(spawn_task([&after] { after.set_value(); }));
  ASSERT_EQ(after_done.wait_for(30s), std::future_status::ready);

  // The report comes after the exception has left the work; wait for it.
  std::string err;
  for (int i = 0; i < 3000 && err.find("boom") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    err = captured.text();
  }
  EXPECT_NE(err.find("task 'thrower' ended with an exception: boom"), std::string::npos) << err;
}

}  // namespace
}  // namespace velmor
