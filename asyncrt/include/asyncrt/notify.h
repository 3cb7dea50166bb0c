// A wake-up signal with a single stored permit: notify_one() with nobody waiting lets the
// next notified() return at once, and several notifications before that count as one.
// Share it through a std::shared_ptr; it must outlive its waiters.
#pragma once

#include <mutex>
#include <utility>

#include "asyncrt/runtime.h"
#include "asyncrt/timer.h"
#include "asyncrt/wait_list.h"

namespace asyncrt {

class Notify {
 public:
  void notify_one() {
    std::lock_guard lock(mutex_);
    permit_ = true;
    waiters_.wake_one();
  }

  // Whether a task waits for a permit now (tests wait for a loop to be idle).
  bool has_waiters() {
    std::lock_guard lock(mutex_);
    return waiters_.has_waiters();
  }

  // Takes the permit if it is there.
  bool try_notified() {
    std::lock_guard lock(mutex_);
    return std::exchange(permit_, false);
  }

  // Waits up to `limit` for a permit and takes it; false when the time ran out. A permit
  // that arrives as the time runs out stays stored.
  Task<bool> notified_for(Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      if (try_notified()) co_return true;
      auto now = Clock::now();
      if (now >= deadline) co_return false;
      co_await with_timeout(waiters_.wait(mutex_, [this] { return permit_; }), deadline - now);
    }
  }

  // Returns once a permit is there, and takes it.
  Task<void> notified() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (permit_) {
          permit_ = false;
          co_return;
        }
      }
      co_await waiters_.wait(mutex_, [this] { return permit_; });
    }
  }

 private:
  std::mutex mutex_;
  bool permit_ = false;
  detail::WaitList waiters_;
};

}  // namespace asyncrt
