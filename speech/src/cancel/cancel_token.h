// A shared one-way cancellation flag with a timed wait; one per request,
// download, pause tidy-up and finish-time tidy-up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace speech {

class CancelToken {
 public:
  // A new shared token, not cancelled.
  static std::shared_ptr<CancelToken> make() { return std::make_shared<CancelToken>(); }

  // Sets the flag, then wakes every waiter. Cancelling twice is harmless.
  void cancel();
  // Sleeps up to `timeout` unless cancelled; true when cancelled at return.
  bool wait(std::chrono::milliseconds timeout);
  bool is_cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex lock_;  // guards nothing but the wait
  std::condition_variable wakeup_;
};

using CancelTokenPtr = std::shared_ptr<CancelToken>;

}  // namespace speech
