// Unbounded multi-producer, single-consumer queue. Sending never waits, so it may be done
// while holding a lock; the queue ends when every sender is gone or the receiver closes it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "asyncrt/runtime.h"
#include "asyncrt/wait_list.h"

namespace asyncrt {

namespace detail {
template <class T>
struct UnboundedState {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_gone = false;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class UnboundedSender {
 public:
  explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> state) : state_(std::move(state)) {}
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  UnboundedSender(UnboundedSender&& other) noexcept = default;
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~UnboundedSender() { reset(); }

  // Queues the value; false (the value is dropped) when the receiver is gone.
  bool send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return false;
    state_->items.push_back(std::move(value));
    state_->waiters.wake_all();
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

  // Returns once the receiver is gone (closed or dropped).
  Task<void> closed() const {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->receiver_gone) co_return;
      }
      co_await state->waiters.wait(state->mutex, [&] { return state->receiver_gone; });
    }
  }

  // Lets go of this sender (the queue ends once the last one is gone).
  void reset() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->waiters.wake_all();
  }

 private:
  std::shared_ptr<detail::UnboundedState<T>> state_;
};

template <class T>
class UnboundedReceiver {
 public:
  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> state) : state_(std::move(state)) {}
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~UnboundedReceiver() { close(); }

  // The next value; nothing once the queue is empty and every sender is gone.
  Task<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->items.empty()) {
          T value = std::move(state->items.front());
          state->items.pop_front();
          co_return value;
        }
        if (state->senders == 0 || state->receiver_gone) co_return std::nullopt;
      }
      co_await state->waiters.wait(
          state->mutex, [&] { return !state->items.empty() || state->senders == 0 || state->receiver_gone; });
    }
  }

  // Returns once a value is queued or the queue has ended, and takes nothing. Unlike
  // recv(), it may lose a race (`||`, with_timeout) without losing a value: select over
  // several queues with wait_ready() and then take with try_recv().
  Task<void> wait_ready() {
    auto state = state_;
    co_await state->waiters.wait(state->mutex,
                                 [&] { return !state->items.empty() || state->senders == 0 || state->receiver_gone; });
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    return value;
  }

  // True once the queue is empty and can receive nothing more.
  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && (state_->senders == 0 || state_->receiver_gone);
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->waiters.wake_all();
  }

  // Refuses further sends and drops the values queued now.
  void close_and_drop() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->items);
      state_->waiters.wake_all();
    }
  }

 private:
  std::shared_ptr<detail::UnboundedState<T>> state_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::UnboundedState<T>>();
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace asyncrt
