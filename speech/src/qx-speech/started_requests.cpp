/*
 * Polls until the entered count equals the started one, yielding 64 times before it sleeps 50
 * microseconds between looks.
 */
#include "qx-speech/started_requests.h"

#include <chrono>
#include <thread>

namespace speech {

void StartedRequests::wait_all_entered() const {
  // The acquire load pairs with the release in entered(), so what a thread wrote before counting
  // itself is visible here.
  for (int looks = 0; entered_.load(std::memory_order_acquire) != started_; ++looks) {
    if (looks < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

}  // namespace speech
