// The lock of one claude slot. Waiters queue up and sleep until the lock is
// handed to them in turn, or until a cancel token of theirs fires; nobody
// polls, so any number of questions can wait for one slot at no cost.
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>

#include "cancel/cancel_token.h"

namespace speech {

// Meets the standard Lockable requirements (for std::unique_lock).
class SlotLock {
 public:
  void lock() { (void)lock_unless_cancelled(nullptr, nullptr); }
  bool try_lock();
  // Hands the lock to the longest waiting caller, if any.
  void unlock();
  // Waits its turn; false, without the lock, once `cancel` or `stopping`
  // (either may be null) is cancelled before the lock is had.
  bool lock_unless_cancelled(CancelToken* cancel, CancelToken* stopping);

 private:
  struct Waiter {
    std::condition_variable turn;
    bool granted = false;  // the lock was handed to this waiter
  };
  void release_locked();

  std::mutex state_;  // guards held_ and waiters_; innermost: held only for a few steps
  bool held_ = false;
  std::list<Waiter*> waiters_;  // in arrival order; a waiter is taken out when its turn comes
};

}  // namespace speech
