/*
 * Checks that a cancellation lasts, ends timed waits early and reaches listeners only while they
 * live.
 */
#include "cancel/cancel_token.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using speech::CancelToken;

TEST(CancelToken, WaitOnCancelledTokenReturnsAtOnce) {
  auto token = CancelToken::make();
  token->cancel();
  token->cancel();  // twice is the same as once
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(token->wait(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(token->is_cancelled());
}

TEST(CancelToken, WaitWithoutCancelTimesOutFalse) {
  auto token = CancelToken::make();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(token->wait(30ms));
  // The bound leaves 5 ms of slack below the 30 ms timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
}

TEST(CancelToken, CancelWakesEveryWaiter) {
  auto token = CancelToken::make();
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (token->wait(10s)) ++woken;
    });
  // Gives the threads time to fall asleep. One that comes later finds the flag set and still
  // returns true, so the count does not depend on this pause.
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  token->cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(CancelToken, ListenersAreCalledWhileTheyListen) {
  auto token = CancelToken::make();
  int early = 0, late = 0, gone = 0;
  auto early_listener = token->on_cancel([&] { ++early; });
  {
    // Destroyed at the end of this block, which removes its callback before the cancellation; gone
    // therefore stays 0.
    auto gone_listener = token->on_cancel([&] { ++gone; });
  }
  EXPECT_EQ(early, 0);
  token->cancel();
  EXPECT_EQ(early, 1);
  EXPECT_EQ(gone, 0);
  auto late_listener = token->on_cancel([&] { ++late; });  // already cancelled: called at once
  EXPECT_EQ(late, 1);
}
