#include "cancel/cancel_token.h"

namespace speech {

void CancelToken::cancel() {
  cancelled_.store(true);
  std::lock_guard guard(lock_);
  wakeup_.notify_all();
}

bool CancelToken::wait(std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  if (cancelled_.load()) return true;
  wakeup_.wait_for(guard, timeout);
  return cancelled_.load();
}

}  // namespace speech
