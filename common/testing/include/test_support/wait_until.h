// Waiting for a condition that another thread, task or process makes true:
// tests wait for what they expect, never for a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Polls `condition` until it holds; false once `limit` has passed. The limit
// only bounds a failure and is generous for a loaded machine.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace test_support
