/*
 * Checks that epoch_ms drops the sub-millisecond part and turns times before 1970 into zero, and
 * that now_ms is plausibly recent.
 */
#include "host/clock.h"

#include <gtest/gtest.h>

namespace relaykit {
namespace {

TEST(Clock, MillisecondsSinceTheEpochWithoutTheFraction) {
  using namespace std::chrono;
  EXPECT_EQ(epoch_ms(system_clock::time_point(seconds(2) + microseconds(1999))), 2001);
  EXPECT_EQ(epoch_ms(system_clock::time_point(-seconds(5))), 0);
  EXPECT_GT(now_ms(), 1'600'000'000'000);
}

}  // namespace
}  // namespace relaykit
