/*
 * Checks the time limit and the periodic timer against real time on a two-worker runtime. The
 * limits lie far from the delays they are compared with, such as 1 ms against 2 s.
 */
#include "asyncrt/timer.h"

#include <gtest/gtest.h>

namespace asyncrt {
namespace {

using namespace std::chrono_literals;

Task<int> slow_value(Clock::duration delay) {
  co_await sleep_for(delay);
  co_return 7;
}

TEST(Timer, WithTimeoutGivesTheValueInTimeAndNothingLate) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(with_timeout(slow_value(1ms), 2s)), 7);
  EXPECT_EQ(rt.block_on(with_timeout(slow_value(2s), 10ms)), std::nullopt);
  // A task without a value yields a plain bool: true if it finished in time.
  EXPECT_TRUE(rt.block_on(with_timeout(sleep_for(1ms), 2s)));
  EXPECT_FALSE(rt.block_on(with_timeout(sleep_for(2s), 10ms)));
}

TEST(Timer, IntervalTicksAtOnceThenEveryPeriod) {
  Runtime rt(2);
  auto elapsed = rt.block_on([]() -> Task<std::pair<Clock::duration, Clock::duration>> {
    Interval interval(30ms);
    auto start = Clock::now();
    co_await interval.tick();
    auto first = Clock::now() - start;
    co_await interval.tick();
    co_await interval.tick();
    co_return std::pair{first, Clock::now() - start};
  }());
  EXPECT_LT(elapsed.first, 15ms);
  // Three ticks fall at about 0, 30 and 60 ms, so two full periods must have passed.
  EXPECT_GE(elapsed.second, 60ms);
}

}  // namespace
}  // namespace asyncrt
