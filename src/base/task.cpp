/*
 * Starts detached threads that each run one callable, catching any exception that escapes it so
 * the process does not terminate. The thread names itself, runs the work, and report_escape writes
 * any failure to standard error.
 */
#include "base/task.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

namespace velmor {
namespace {

void report_escape(const std::string& name, const char* what) {
  // One write, so that lines of two failing tasks do not interleave.
  std::string line = "velmor: task '" + name + "' ended with an exception: " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Status spawn_task(std::move_only_function<void()> work, std::string_view name) {
  // Linux thread names hold 15 bytes plus the terminator: "relay-pipe-reader" keeps
  // "relay-pipe-read".
  std::string thread_name(name.substr(0, 15));
  try {
    std::thread([work = std::move(work), thread_name]() mutable {
      if (!thread_name.empty()) ::pthread_setname_np(::pthread_self(), thread_name.c_str());
      try {
        work();
      } catch (const std::exception& e) {
        report_escape(thread_name, e.what());
      } catch (...) {
        report_escape(thread_name, "unknown exception");
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("failed to spawn task: ") + e.what());
  }
  return {};
}

}  // namespace velmor
