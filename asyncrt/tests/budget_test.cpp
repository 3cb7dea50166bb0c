#include "asyncrt/budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "asyncrt/notify.h"
#include "asyncrt/timer.h"
#include "asyncrt/unbounded.h"

namespace asyncrt {
namespace {

using namespace std::chrono_literals;

class BudgetTest : public ::testing::Test {
 protected:
  Runtime rt{2};

  // Asks for room on a task of its own; the task reports `name` once it has it (or
  // "-name" when it got none), then holds the room until `hold` says so.
  void ask(const std::shared_ptr<Budget>& budget, std::size_t bytes, std::string name,
           const std::shared_ptr<Notify>& hold = nullptr) {
    rt.spawn([](std::shared_ptr<Budget> budget, std::size_t bytes, std::string name, std::shared_ptr<Notify> hold,
                UnboundedSender<std::string> out) -> Task<void> {
      auto room = co_await budget->room_for(bytes);
      out.send(room ? name : "-" + name);
      if (room && hold) co_await hold->notified();
    }(budget, bytes, std::move(name), hold, granted.first));
  }

  std::string next_granted() {
    auto got = rt.block_on(with_timeout(granted.second.recv(), 10s));
    return got && *got ? **got : "nothing";
  }

  bool nothing_granted() {
    rt.block_on(sleep_for(50ms));
    return !granted.second.try_recv();
  }

  // Whether the account comes to hold `bytes`: a task gives its room back as it ends,
  // just after its report.
  bool comes_to_hold(const std::shared_ptr<Budget>& budget, std::size_t bytes) {
    return rt.block_on(with_timeout(
        [](std::shared_ptr<Budget> budget, std::size_t bytes) -> Task<void> {
          while (budget->held() != bytes) co_await sleep_for(1ms);
        }(budget, bytes),
        10s));
  }

  std::pair<UnboundedSender<std::string>, UnboundedReceiver<std::string>> granted = unbounded_channel<std::string>();
};

TEST_F(BudgetTest, RoomIsHandedOutInTheOrderAskedAsWhatIsQueuedIsReleased) {
  auto budget = make_budget(100);
  budget->add(80);  // queued without waiting
  ask(budget, 50, "first");
  EXPECT_TRUE(nothing_granted());
  ask(budget, 10, "second");  // would fit, but waits its turn
  EXPECT_TRUE(nothing_granted());
  budget->release(30);
  EXPECT_EQ(next_granted(), "first");
  EXPECT_EQ(next_granted(), "second");
  EXPECT_TRUE(comes_to_hold(budget, 50));  // the rooms go back as their tasks end
}

TEST_F(BudgetTest, AnItemLargerThanTheLimitWaitsUntilNothingIsHeld) {
  auto budget = make_budget(100);
  budget->add(1);
  ask(budget, 500, "large");
  EXPECT_TRUE(nothing_granted());
  budget->release(1);
  EXPECT_EQ(next_granted(), "large");
  ask(budget, 0, "nothing");  // nothing needs no room
  EXPECT_EQ(next_granted(), "nothing");
}

TEST_F(BudgetTest, BytesHeldWithoutWaitingHoldAskersBackUntilGivenBack) {
  auto budget = make_budget(100);
  std::optional<Budget::Room> held(budget->hold(150));  // over the limit: what has arrived is kept
  EXPECT_EQ(budget->held(), 150u);
  ask(budget, 1, "reader");
  EXPECT_TRUE(nothing_granted());
  held.reset();
  EXPECT_EQ(next_granted(), "reader");
  EXPECT_TRUE(comes_to_hold(budget, 0));
}

TEST_F(BudgetTest, ClosingWakesEveryWaiterEmptyHanded) {
  auto budget = make_budget(10);
  budget->add(10);
  ask(budget, 5, "a");
  ask(budget, 5, "b");
  EXPECT_TRUE(nothing_granted());
  budget->close();
  std::vector<std::string> got{next_granted(), next_granted()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"-a", "-b"}));
  ask(budget, 1, "later");
  EXPECT_EQ(next_granted(), "-later");
}

TEST_F(BudgetTest, AWaiterThatGivesUpLetsTheNextOneIn) {
  auto budget = make_budget(10);
  budget->add(10);
  // The first waiter times out at the front of the queue; its place must not block.
  EXPECT_FALSE(rt.block_on(with_timeout(budget->room_for(8), 20ms)).has_value());
  auto hold = std::make_shared<Notify>();
  ask(budget, 4, "next", hold);
  budget->release(5);
  EXPECT_EQ(next_granted(), "next");
  EXPECT_EQ(budget->held(), 9u);
  hold->notify_one();
  EXPECT_TRUE(comes_to_hold(budget, 5));
}

TEST_F(BudgetTest, WhatABudgetCountsCountsInTheOnesAboveIt) {
  auto link = make_budget(1000);
  auto screen = make_budget(100, link);
  auto stream = make_budget(10, screen);
  {
    auto held = stream->hold(30);  // past its own limit: held already
    EXPECT_EQ((std::vector<std::size_t>{stream->held(), screen->held(), link->held()}),
              (std::vector<std::size_t>{30, 30, 30}));
    EXPECT_FALSE(stream->below_limit());
    EXPECT_TRUE(screen->below_limit());
    screen->add(80);
    EXPECT_FALSE(screen->below_limit());
    screen->release(80);
  }
  // Room waited for, granted once the one before it gives its room back, counts above too.
  auto first = stream->try_hold(10);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(stream->try_hold(1).has_value());
  auto hold = std::make_shared<Notify>();
  ask(stream, 5, "waiter", hold);
  EXPECT_TRUE(nothing_granted());
  first.reset();
  EXPECT_EQ(next_granted(), "waiter");
  EXPECT_EQ(link->held(), 5u);
  hold->notify_one();
  EXPECT_TRUE(comes_to_hold(link, 0));
}

TEST_F(BudgetTest, TryHoldTakesNoRoomFromThoseWaiting) {
  auto budget = make_budget(100);
  budget->add(90);
  auto hold = std::make_shared<Notify>();
  ask(budget, 50, "waiter", hold);
  EXPECT_TRUE(nothing_granted());
  EXPECT_FALSE(budget->try_hold(5).has_value()) << "5 fit, but the waiter asked first";
  auto room = budget->hold(0);
  EXPECT_FALSE(room.try_grow(5));
  budget->release(90);
  EXPECT_EQ(next_granted(), "waiter");
  EXPECT_TRUE(room.try_grow(50));
  EXPECT_FALSE(room.try_grow(1));
  hold->notify_one();
}

// A reader that waits for room before it reads waits for the fullest account above it,
// and learns once one of them has closed.
TEST_F(BudgetTest, WaitingBelowTheLimitsWaitsForEveryAccountAbove) {
  auto link = make_budget(100);
  auto stream = make_budget(10, link);
  auto below = [&] {
    rt.spawn([](std::shared_ptr<Budget> stream, UnboundedSender<std::string> out) -> Task<void> {
      out.send(co_await stream->wait_below_limits() ? "below" : "closed");
    }(stream, granted.first));
  };
  stream->add(10);
  link->add(95);
  below();
  EXPECT_TRUE(nothing_granted());
  stream->release(5);  // the stream has room, the link still none
  EXPECT_TRUE(nothing_granted());
  link->release(20);
  EXPECT_EQ(next_granted(), "below");
  stream->add(5);
  below();
  EXPECT_TRUE(nothing_granted());
  link->close();  // seen once the stream has room
  EXPECT_TRUE(nothing_granted());
  stream->release(1);
  EXPECT_EQ(next_granted(), "closed");
}

}  // namespace
}  // namespace asyncrt
