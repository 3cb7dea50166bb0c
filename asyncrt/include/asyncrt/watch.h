// Watch channel: one current value that any number of receivers can read at any time,
// with a wake-up on each change. Receivers report closed once the sender is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "asyncrt/runtime.h"
#include "asyncrt/wait_list.h"

namespace asyncrt {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  WaitList waiters;
};
}  // namespace detail

// Copyable; each copy keeps its own record of the version it has seen.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  // The current value (a copy).
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // The current value, which counts as seen from now on.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return seen_ != state_->version;
  }

  // Returns once there is a value this receiver has not seen, or the sender is gone; marks
  // nothing as seen, so losing a race (`||`, with_timeout) loses no change.
  Task<void> wait_ready() {
    auto state = state_;
    co_await state->waiters.wait(state->mutex, [&] { return seen_ != state->version || state->sender_gone; });
  }

  // Waits for a value this receiver has not seen; true then (the value counts as seen),
  // false once the sender is gone.
  Task<bool> changed() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (seen_ != state->version) {
          seen_ = state->version;
          co_return true;
        }
        if (state->sender_gone) co_return false;
      }
      co_await state->waiters.wait(state->mutex, [&] { return seen_ != state->version || state->sender_gone; });
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~WatchSender() { close(); }

  void send(T value) {
    send_modify([&](T& current) { current = std::move(value); });
  }
  // Changes the value in place under the channel's lock and wakes the receivers.
  template <class F>
  void send_modify(F&& modify) {
    std::lock_guard lock(state_->mutex);
    modify(state_->value);
    ++state_->version;
    state_->waiters.wake_all();
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A receiver for which the current value counts as seen.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    state->waiters.wake_all();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace asyncrt
