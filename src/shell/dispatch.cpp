#include "shell/dispatch.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

#include "log/log.hpp"

namespace velmor::shell {
namespace {

std::atomic<std::thread::id> main_thread_id{};
std::atomic<bool> main_loop_closed{false};

gboolean run_once(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    log::error(log::kApp, "main-thread task failed", {log::display("error", e.what())});
  }
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() { main_thread_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void close_main_loop() { main_loop_closed.store(true); }

bool post(std::function<void()> fn) {
  if (main_loop_closed.load()) return false;
  // The closure is freed by the destroy notify even when the source never runs
  // (the loop quit first), so nothing leaks.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), destroy);
  return true;
}

}  // namespace velmor::shell
