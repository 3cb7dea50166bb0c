// Broadcast with a bounded history: every receiver sees each value sent after it
// subscribed. A receiver that falls more than `capacity` values behind is told how many it
// missed and goes on with the oldest value still kept. The broadcast closes when the last
// sender is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "asyncrt/runtime.h"
#include "asyncrt/wait_list.h"

namespace asyncrt {

struct RecvError {
  enum class Kind { Closed, Lagged, Empty };
  Kind kind;
  std::uint64_t missed = 0;  // for Lagged
};

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::size_t capacity;
  std::deque<T> values;    // the last `capacity` values sent
  std::uint64_t next = 0;  // sequence number the next sent value gets
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList waiters;
  std::uint64_t oldest() const { return next - values.size(); }
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t position)
      : state_(std::move(state)), position_(position) {}
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), position_(other.position_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    position_ = other.position_;
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // The next value, Lagged (with the number missed) or Closed.
  Task<std::expected<T, RecvError>> recv() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        auto got = take_locked();
        if (got || got.error().kind != RecvError::Kind::Empty) co_return got;
      }
      co_await state->waiters.wait(state->mutex, [&] { return position_ < state->next || state->senders == 0; });
    }
  }

  // Returns once try_recv() has something to report (a value, a lag or the close), and
  // takes nothing; for races (`||`, with_timeout) that must not drop an event.
  Task<void> wait_ready() {
    auto state = state_;
    co_await state->waiters.wait(state->mutex, [&] { return position_ < state->next || state->senders == 0; });
  }

  // Like recv() without waiting: Empty when nothing is there yet.
  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

 private:
  std::expected<T, RecvError> take_locked() {
    auto& s = *state_;
    if (position_ < s.oldest()) {
      auto missed = s.oldest() - position_;
      position_ = s.oldest();
      return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
    }
    if (position_ < s.next) return s.values[position_++ - s.oldest()];
    if (s.senders == 0) return std::unexpected(RecvError{RecvError::Kind::Closed});
    return std::unexpected(RecvError{RecvError::Kind::Empty});
  }

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (--state->receivers == 0) state->values.clear();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t position_;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->waiters.wake_all();
  }

  // Sends to every current receiver; returns how many there were. With none the value is
  // dropped and not kept for later subscribers.
  std::size_t send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return 0;
    state_->values.push_back(std::move(value));
    if (state_->values.size() > state_->capacity) state_->values.pop_front();
    ++state_->next;
    state_->waiters.wake_all();
    return state_->receivers;
  }

  // A receiver of the values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
BroadcastSender<T> broadcast_channel(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace asyncrt
