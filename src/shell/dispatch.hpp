// Reaching the main thread. Every GTK and WebKit call happens on the thread
// that runs the main loop; other threads hand work over with post() (fire and
// forget) or invoke() (wait for the result, with a bound).
#pragma once

#include <atomic>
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

namespace detail {

// Who got to a handed-over work first: the main loop starting it, or its
// caller giving up. Both sides claim the state with one compare-exchange, so
// exactly one of them wins.
enum class HandOver { Pending, Started, Abandoned };

// Only the side that won the state touches `work`: the main loop runs it, or
// the caller that gave up destroys it while its own frame is still there.
template <class R, class Work>
struct InvokeState {
  explicit InvokeState(Work&& w) : work(std::move(w)) {}
  std::atomic<HandOver> state{HandOver::Pending};
  std::promise<R> promise;
  std::optional<Work> work;
};

}  // namespace detail

// Runs `fn` on the main thread and returns its result. On the main thread
// itself `fn` runs at once.
//
// The contract, which is what lets `fn` capture the caller's locals by
// reference:
// - If the main loop has not started `fn` within `timeout`, the call returns
//   nothing and `fn` never runs; it is dropped unrun on the main thread.
// - Once the main loop has started `fn`, the call waits for it to finish,
//   even past `timeout`, and returns its result.
// - Once the main loop has ended, the call returns nothing at once.
// So `fn` never runs after invoke() returned. The bound covers a busy or
// stopped main loop, not a slow `fn`; a caller must therefore not hold a lock
// that `fn` takes, or the two wait for each other.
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
  using Work = std::decay_t<F>;
  auto shared = std::make_shared<detail::InvokeState<R, Work>>(Work(std::forward<F>(fn)));
  auto future = shared->promise.get_future();
  const bool queued = post([shared] {
    auto expected = detail::HandOver::Pending;
    if (!shared->state.compare_exchange_strong(expected, detail::HandOver::Started)) return;
    try {
      if constexpr (std::is_void_v<R>) {
        (*shared->work)();
        shared->work.reset();
        shared->promise.set_value();
      } else {
        R result = (*shared->work)();
        shared->work.reset();
        shared->promise.set_value(std::move(result));
      }
    } catch (...) {
      shared->work.reset();
      shared->promise.set_exception(std::current_exception());
    }
  });
  if (!queued) return std::nullopt;
  if (future.wait_for(timeout) != std::future_status::ready) {
    auto expected = detail::HandOver::Pending;
    if (shared->state.compare_exchange_strong(expected, detail::HandOver::Abandoned)) {
      shared->work.reset();
      return std::nullopt;
    }
    // The main loop started the work just now; it may touch this frame, so
    // the frame stays until the work is done.
    future.wait();
  }
  if constexpr (std::is_void_v<R>) {
    future.get();
    return true;
  } else {
    return future.get();
  }
}

}  // namespace velmor::shell
