#include "qx-speech/request_threads.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace speech {
namespace {

using namespace std::chrono_literals;

// Tasks that each wait until `expected` of them have started at once.
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : expected_(expected) {}
  void arrive() {
    std::unique_lock guard(lock_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(guard, 20s, [&] { return arrived_ >= expected_; });
    ++left_;
    changed_.notify_all();
  }
  bool all_left() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 20s, [&] { return left_ >= expected_; }) && arrived_ == expected_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int expected_;
  int arrived_ = 0;
  int left_ = 0;
};

template <typename Condition>
bool eventually(Condition condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

// Each request waits for all the others: none may wait for another to end,
// however many are held up.
TEST(RequestThreads, EveryRequestGetsAThreadOfItsOwnAndIdleThreadsAreReused) {
  constexpr int kInFlight = 100;
  RequestThreads threads(20s);
  for (int round = 0; round < 2; ++round) {
    Rendezvous all(kInFlight);
    for (int i = 0; i < kInFlight; ++i) ASSERT_TRUE(threads.start([&] { all.arrive(); }));
    ASSERT_TRUE(all.all_left()) << "round " << round;
    ASSERT_TRUE(eventually([&] { return threads.idle_count() == kInFlight; }));
    EXPECT_EQ(threads.thread_count(), kInFlight) << "round " << round;
  }
}

// Requests that run long (ones that wait for claude) arriving faster than
// threads are made: the keeper sends threads for them round after round,
// and every one gets its own however many rounds that takes. Few may wait,
// so that the rounds are many.
TEST(RequestThreads, LongRequestsArrivingFasterThanThreadsAreMadeAllGetTheirOwn) {
  constexpr int kLong = 1000;
  RequestThreads threads(20s, 8);
  std::mutex lock;
  std::condition_variable changed;
  int running = 0, left = 0;
  bool done = false;
  auto task = [&] {
    std::unique_lock guard(lock);
    ++running;
    changed.notify_all();
    changed.wait(guard, [&] { return done; });
    ++left;
    changed.notify_all();
  };
  std::thread client([&] {
    for (int i = 0; i < kLong; ++i) ASSERT_TRUE(threads.start(task));
  });
  {
    std::unique_lock guard(lock);
    EXPECT_TRUE(changed.wait_for(guard, 60s, [&] { return running == kLong; })) << running << " running";
    done = true;
    changed.notify_all();
  }
  client.join();
  std::unique_lock guard(lock);
  changed.wait(guard, [&] { return left == kLong; });
}

TEST(RequestThreads, ThreadsEndWhenIdle) {
  RequestThreads threads(10ms);
  Rendezvous all(8);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(threads.start([&] { all.arrive(); }));
  ASSERT_TRUE(all.all_left());
  EXPECT_TRUE(eventually([&] { return threads.thread_count() == 0; }));
  Rendezvous again(1);
  ASSERT_TRUE(threads.start([&] { again.arrive(); }));
  EXPECT_TRUE(again.all_left());
}

}  // namespace
}  // namespace speech
