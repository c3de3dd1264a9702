// A bounded, blocking, multi-producer single-consumer channel between threads.
//
// make_channel<T>(capacity) gives a Sender (copyable: one per producer) and a
// Receiver (move-only). Ownership closes the channel, so nobody has to remember
// to: when the last Sender goes away the receiver drains what is queued and then
// sees Closed; when the Receiver goes away every send fails at once and queued
// values are destroyed. close() on either end does the same on purpose and
// wakes every waiter.
//
// Nothing here waits without a way out: send_until and recv with a deadline
// bound a wait, and close() ends all of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmor {

enum class SendError {
  Closed,  // the receiver is gone or the channel was closed; the value was dropped
  Full,    // no room (try_send), or none came before the deadline (send_until)
};

enum class RecvError {
  Timeout,  // the deadline passed with nothing queued
  Closed,   // closed and everything queued has been received
};

namespace channel_detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::condition_variable not_empty;  // receivers wait here
  std::condition_variable not_full;   // senders wait here
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 0;
  bool closed = false;

  void close_locked() {
    closed = true;
    not_empty.notify_all();
    not_full.notify_all();
  }
};

}  // namespace channel_detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : shared_(other.shared_) { attach(); }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      shared_ = other.shared_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  explicit operator bool() const { return shared_ != nullptr; }

  // Waits while the channel is full. Fails only when it is closed.
  std::expected<void, SendError> send(T value) { return send_impl(std::move(value), std::nullopt); }

  // Waits for room until `deadline`; Full when none came in time.
  std::expected<void, SendError> send_until(T value, std::chrono::steady_clock::time_point deadline) {
    return send_impl(std::move(value), deadline);
  }

  // Never waits; on failure `value` is dropped.
  std::expected<void, SendError> try_send(T value) { return try_send_or_keep(value); }

  // Never waits; on failure `value` stays with the caller, for a later try.
  std::expected<void, SendError> try_send_or_keep(T& value) {
    if (!shared_) return std::unexpected(SendError::Closed);
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return std::unexpected(SendError::Closed);
    if (shared_->queue.size() >= shared_->capacity) return std::unexpected(SendError::Full);
    shared_->queue.push_back(std::move(value));
    shared_->not_empty.notify_one();
    return {};
  }

  // Closes the channel for every sender; the receiver still gets what is queued.
  void close() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->close_locked();
  }

  // Lets go of this handle (the channel closes when it was the last sender).
  void reset() {
    detach();
    shared_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t capacity);

  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) { attach(); }

  void attach() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void detach() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    if (--shared_->senders == 0) shared_->close_locked();
  }

  std::expected<void, SendError> send_impl(T&& value, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!shared_) return std::unexpected(SendError::Closed);
    std::unique_lock lock(shared_->mutex);
    auto ready = [&] { return shared_->closed || shared_->queue.size() < shared_->capacity; };
    if (deadline) {
      if (!shared_->not_full.wait_until(lock, *deadline, ready)) return std::unexpected(SendError::Full);
    } else {
      shared_->not_full.wait(lock, ready);
    }
    if (shared_->closed) return std::unexpected(SendError::Closed);
    shared_->queue.push_back(std::move(value));
    shared_->not_empty.notify_one();
    return {};
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  explicit operator bool() const { return shared_ != nullptr; }

  // The next value; waits until one comes, the channel is closed and drained,
  // or `deadline` passes (no deadline: no time limit).
  std::expected<T, RecvError> recv(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    if (!shared_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(shared_->mutex);
    auto ready = [&] { return shared_->closed || !shared_->queue.empty(); };
    if (deadline) {
      if (!shared_->not_empty.wait_until(lock, *deadline, ready)) return std::unexpected(RecvError::Timeout);
    } else {
      shared_->not_empty.wait(lock, ready);
    }
    return take_locked();
  }

  // Never waits: Timeout stands for "nothing queued right now".
  std::expected<T, RecvError> try_recv() {
    if (!shared_) return std::unexpected(RecvError::Closed);
    std::lock_guard lock(shared_->mutex);
    return take_locked();
  }

  // Stops further sends; what is queued can still be received.
  void close() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->close_locked();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t capacity);

  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  std::expected<T, RecvError> take_locked() {
    if (shared_->queue.empty()) {
      return std::unexpected(shared_->closed ? RecvError::Closed : RecvError::Timeout);
    }
    T value = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    shared_->not_full.notify_one();
    return value;
  }

  // Nobody will receive any more: senders must fail instead of waiting for room
  // that never comes, and queued values are destroyed now rather than whenever
  // the last sender lets go.
  void release() {
    if (!shared_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->close_locked();
      dropped.swap(shared_->queue);
    }
    shared_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// A channel holding at most `capacity` values (a capacity of 0 is taken as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto shared = std::make_shared<channel_detail::Shared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace velmor
