#include "test_support/thread_wakes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace test_support {
namespace {

using namespace std::chrono_literals;

// The checks that a waiting thread sleeps lean on these counts: a thread that
// has ended must not look like one that sleeps, and one that polls must show.
TEST(ThreadWakes, TellSleepingFromPollingFromGone) {
  std::mutex lock;
  std::condition_variable woken;
  bool done = false;
  std::atomic<pid_t> sleeper{0}, poller{0}, ended{0};
  std::thread sleeping([&] {
    sleeper = this_thread_id();
    std::unique_lock guard(lock);
    woken.wait(guard, [&] { return done; });
  });
  std::thread polling([&] {
    poller = this_thread_id();
    for (;;) {
      std::unique_lock guard(lock);
      if (done) return;
      guard.unlock();
      std::this_thread::sleep_for(2ms);
    }
  });
  std::thread([&] { ended = this_thread_id(); }).join();
  while (!sleeper || !poller) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);

  auto slept = wakes_during(sleeper, 300ms);
  auto polled = wakes_during(poller, 300ms);
  {
    std::lock_guard guard(lock);
    done = true;
  }
  woken.notify_all();
  sleeping.join();
  polling.join();

  ASSERT_TRUE(slept);
  EXPECT_LT(*slept, 5);
  ASSERT_TRUE(polled);
  EXPECT_GT(*polled, 20);
  EXPECT_FALSE(voluntary_context_switches(ended));
  EXPECT_FALSE(wakes_during(ended, 1ms));
}

}  // namespace
}  // namespace test_support
