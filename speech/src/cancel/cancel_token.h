// A shared one-way cancellation flag with a timed wait; one per request,
// download, pause tidy-up and finish-time tidy-up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace speech {

class CancelToken {
 public:
  class Listener;

  // A new shared token, not cancelled.
  static std::shared_ptr<CancelToken> make() { return std::make_shared<CancelToken>(); }

  // Sets the flag, then wakes every waiter and calls every listener. Cancelling
  // twice is harmless.
  void cancel();
  // Sleeps up to `timeout` unless cancelled; true when cancelled at return.
  bool wait(std::chrono::milliseconds timeout);
  bool is_cancelled() const { return cancelled_.load(); }

  // Calls `wake` when the token is cancelled (at once when it already is) for
  // as long as the returned listener lives, so that a thread sleeping on a
  // condition of its own can be woken by a cancellation too. `wake` runs under
  // the token's lock: it must be short, take only a lock that is never held
  // while this token is cancelled or listened to, and must not touch the token.
  [[nodiscard]] Listener on_cancel(std::function<void()> wake);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex lock_;  // guards listeners_ and the wait
  std::condition_variable wakeup_;
  std::list<std::function<void()>> listeners_;
};

// Ends its listening when destroyed; the token must outlive it.
class CancelToken::Listener {
 public:
  Listener(Listener&& other) noexcept : token_(std::exchange(other.token_, nullptr)), entry_(other.entry_) {}
  Listener& operator=(Listener&&) = delete;
  ~Listener();

 private:
  friend class CancelToken;
  Listener(CancelToken* token, std::list<std::function<void()>>::iterator entry) : token_(token), entry_(entry) {}

  CancelToken* token_;
  std::list<std::function<void()>>::iterator entry_;
};

using CancelTokenPtr = std::shared_ptr<CancelToken>;

// True for a token that is given and cancelled.
inline bool is_cancelled(const CancelToken* token) { return token && token->is_cancelled(); }

}  // namespace speech
