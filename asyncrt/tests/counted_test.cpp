/*
 * Checks a queue that charges each item's size to a shared budget, from its send until the item is
 * destroyed. A fresh fixture with a budget of 10 serves each test, so strings of 4 and 6 bytes
 * fill it exactly. The tests watch the charge through the budget itself and through room(), driven
 * on the runtime with a time limit.
 */
#include "asyncrt/counted.h"

#include <gtest/gtest.h>

#include <string>

#include "asyncrt/timer.h"

namespace asyncrt {
namespace {

using namespace std::chrono_literals;

std::size_t text_bytes(const std::string& text) { return text.size(); }

class CountedQueue : public ::testing::Test {
 protected:
  Runtime rt{2};
  std::shared_ptr<Budget> budget = make_budget(10);
  std::pair<CountedSender<std::string>, CountedReceiver<std::string>> queue =
      counted_channel<std::string>(budget, text_bytes);

  // Whether room() returns within a short while, and what it says.
  std::optional<bool> room_within(std::chrono::milliseconds limit) {
    // An empty result means the limit passed first; true or false is room()'s own answer.
    return rt.block_on(with_timeout(queue.first.room(), limit));
  }
};

TEST_F(CountedQueue, AnItemCountsFromItsSendUntilItsTakerDropsIt) {
  auto& [tx, rx] = queue;
  EXPECT_TRUE(tx.send("abcd"));
  EXPECT_TRUE(tx.send("efghij"));
  EXPECT_EQ(budget->held(), 10u);
  {
    auto taken = rx.try_recv();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->value, "abcd");
    EXPECT_EQ(budget->held(), 10u) << "an item being worked on still counts";
  }
  // Dropping "abcd" gives back 4 of the 10 bytes; "efghij" still holds 6.
  EXPECT_EQ(budget->held(), 6u);
}

TEST_F(CountedQueue, WhatWaitsWhenTheReceiverGoesIsGivenBackAndMoreIsRefused) {
  auto& [tx, rx] = queue;
  EXPECT_TRUE(tx.send("abcd"));
  { auto gone = std::move(rx); }
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_FALSE(tx.send("efgh"));
  EXPECT_EQ(budget->held(), 0u);
}

TEST_F(CountedQueue, RoomWaitsWhileTheBudgetIsFullAndEndsWithTheReceiver) {
  auto& [tx, rx] = queue;
  EXPECT_EQ(room_within(10s), true);
  EXPECT_TRUE(tx.send("0123456789"));
  EXPECT_EQ(room_within(50ms), std::nullopt);
  // The returned temporary dies at the end of this statement, which frees all 10 bytes before room
  // is asked for again.
  rx.try_recv();  // taken and dropped
  EXPECT_EQ(room_within(10s), true);
  EXPECT_TRUE(tx.send("0123456789"));
  // A reader waiting for room learns that nobody takes what it would read.
  rt.spawn([](CountedReceiver<std::string> rx) -> Task<void> {
    co_await sleep_for(20ms);
    rx.close();
  }(std::move(rx)));
  EXPECT_EQ(room_within(10s), false);
}

}  // namespace
}  // namespace asyncrt
