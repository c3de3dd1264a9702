// Reaching the main thread. Every GTK and WebKit call happens on the thread
// that runs the main loop; other threads hand work over with post() (fire and
// forget) or invoke() (wait for the result, with a bound).
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

namespace velmor::shell {

// Records the calling thread as the main thread. Called once by the application.
void mark_main_thread();
bool on_main_thread();

// Called by the application once its main loop has ended for good: from then
// on post() drops its work (nothing would run it) and invoke() gives up at once.
void close_main_loop();

// Queues `fn` to run on the main loop. Safe from any thread; never blocks.
// Returns false, dropping `fn`, once the main loop has ended.
bool post(std::function<void()> fn);

// Runs `fn` on the main thread and waits at most `timeout` for its result.
// On the main thread itself `fn` runs at once. Returns nothing when the wait
// timed out (the work still runs later) or the main loop has ended.
template <class F>
auto invoke(F&& fn, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, bool, std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) {
    if constexpr (std::is_void_v<R>) {
      fn();
      return true;
    } else {
      return fn();
    }
  }
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto future = task->get_future();
  if (!post([task] { (*task)(); })) return std::nullopt;
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  if constexpr (std::is_void_v<R>) {
    future.get();
    return true;
  } else {
    return future.get();
  }
}

}  // namespace velmor::shell
