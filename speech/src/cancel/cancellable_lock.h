// A lock held by a thread that sleeps on a condition variable of its own
// and must also wake when a cancel token fires. The cancellation's wake-up
// runs under the token's lock and takes `lock`, so the token's lock comes
// first: the listeners are made before `lock` is taken and end after it is
// released, which the order of the members below guarantees.
#pragma once

#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "cancel/cancel_token.h"

namespace speech {

class CancellableLock {
 public:
  // Listens to every given token (null ones are skipped), then takes `lock`.
  // A cancellation takes only `lock` and wakes every waiter on `wakeup`; the
  // sleeper sees the cancellation in its own wait condition.
  CancellableLock(std::mutex& lock, std::condition_variable& wakeup, std::initializer_list<CancelToken*> tokens)
      : listeners_(listen(lock, wakeup, tokens)), guard_(lock) {}
  CancellableLock(const CancellableLock&) = delete;
  CancellableLock& operator=(const CancellableLock&) = delete;

  // For the waits on `wakeup`; it may be unlocked early, never handed on.
  std::unique_lock<std::mutex>& guard() { return guard_; }

 private:
  static std::vector<CancelToken::Listener> listen(std::mutex& lock, std::condition_variable& wakeup,
                                                   std::initializer_list<CancelToken*> tokens) {
    std::vector<CancelToken::Listener> listeners;
    listeners.reserve(tokens.size());
    for (CancelToken* token : tokens)
      if (token)
        listeners.push_back(token->on_cancel([&lock, &wakeup] {
          std::lock_guard wake(lock);
          wakeup.notify_all();
        }));
    return listeners;
  }

  std::vector<CancelToken::Listener> listeners_;  // made first, ended last
  std::unique_lock<std::mutex> guard_;
};

}  // namespace speech
