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
  EXPECT_EQ(budget->held(), 50u);  // the rooms went back when their tasks ended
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
  EXPECT_EQ(budget->held(), 0u);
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
  EXPECT_TRUE(rt.block_on(with_timeout(
      [](std::shared_ptr<Budget> budget) -> Task<void> {
        while (budget->held() != 5) co_await sleep_for(1ms);
      }(budget),
      10s)));
}

}  // namespace
}  // namespace asyncrt
