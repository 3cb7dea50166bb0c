#include "claude/slot_lock.h"

#include "cancel/cancellable_lock.h"

namespace speech {

bool SlotLock::try_lock() {
  std::lock_guard guard(state_);
  if (held_) return false;
  held_ = true;
  return true;
}

void SlotLock::unlock() {
  std::lock_guard guard(state_);
  release_locked();
}

void SlotLock::release_locked() {
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  // Under the lock: once granted the waiter may return and be gone.
  next->turn.notify_one();
}

bool SlotLock::lock_unless_cancelled(CancelToken* cancel, CancelToken* stopping) {
  if (is_cancelled(cancel) || is_cancelled(stopping)) return false;
  if (try_lock()) return true;
  Waiter me;
  // A cancellation wakes this waiter alone.
  CancellableLock held(state_, me.turn, {cancel, stopping});
  if (!held_) {
    held_ = true;
    return true;
  }
  auto place = waiters_.insert(waiters_.end(), &me);
  me.turn.wait(held.guard(), [&] { return me.granted || is_cancelled(cancel) || is_cancelled(stopping); });
  if (!me.granted) {
    waiters_.erase(place);
    return false;
  }
  if (!is_cancelled(cancel) && !is_cancelled(stopping)) return true;
  release_locked();  // handed over just as the wait was called off
  return false;
}

}  // namespace speech
