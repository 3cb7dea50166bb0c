/*
 * Sets a one-way flag, then wakes sleepers and listeners under one lock, so a thread that found
 * the flag unset under that lock is already waiting when the notification comes.
 */
#include "cancel/cancel_token.h"

namespace speech {

void CancelToken::cancel() {
  cancelled_.store(true);
  std::lock_guard guard(lock_);
  wakeup_.notify_all();
  for (const auto& wake : listeners_) wake();
}

bool CancelToken::wait(std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  if (cancelled_.load()) return true;
  wakeup_.wait_for(guard, timeout);
  return cancelled_.load();
}

CancelToken::Listener CancelToken::on_cancel(std::function<void()> wake) {
  std::lock_guard guard(lock_);
  auto entry = listeners_.insert(listeners_.end(), std::move(wake));
  // If cancel() has set the flag but not yet taken the lock, wake runs here and again in its loop.
  if (cancelled_.load()) (*entry)();
  return Listener(this, entry);
}

CancelToken::Listener::~Listener() {
  if (!token_) return;
  std::lock_guard guard(token_->lock_);
  token_->listeners_.erase(entry_);
}

}  // namespace speech
