#include "qx-speech/started_requests.h"

namespace speech {

// The count and the flag are both sequentially consistent, so that either
// the waiting loop sees the last count or the thread sees the loop waiting.
void StartedRequests::entered() {
  entered_.fetch_add(1);
  if (!waiting_.load()) return;
  std::lock_guard guard(lock_);
  all_entered_.notify_all();
}

void StartedRequests::wait_all_entered() {
  if (all_entered()) return;
  std::unique_lock guard(lock_);
  waiting_.store(true);
  all_entered_.wait(guard, [&] { return all_entered(); });
  waiting_.store(false);
}

}  // namespace speech
