// One-shot channel: a single value from one sender to one receiver.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "asyncrt/runtime.h"
#include "asyncrt/wait_list.h"

namespace asyncrt {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneshotSender() { release(); }

  // Hands over the value; false (the value is dropped) when the receiver is gone or a
  // value was already sent.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) return false;
    state->value = std::move(value);
    state->waiters.wake_all();
    return true;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    state->waiters.wake_all();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or nothing when the sender went away without sending.
  Task<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->value) {
          auto value = std::move(state->value);
          state->value.reset();
          co_return value;
        }
        if (state->sender_gone) co_return std::nullopt;
      }
      co_await state->waiters.wait(state->mutex, [&] { return state->value.has_value() || state->sender_gone; });
    }
  }

  // Returns once the value is there or the sender is gone, and takes nothing: a wait
  // bounded by a time-out loses no value that arrives as the time runs out. Take the
  // value with try_recv().
  Task<void> wait_ready() {
    auto state = state_;
    co_await state->waiters.wait(state->mutex, [&] { return state->value.has_value() || state->sender_gone; });
  }

  // The value when it is there (it is taken), else nothing.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace asyncrt
