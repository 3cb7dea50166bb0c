#include "engine/thread_count.h"

#include <gtest/gtest.h>

#include <string>

namespace speech {
namespace {

std::string block(const std::string& physical, const std::string& core) {
  std::string text = "processor\t: 0\n";
  if (!physical.empty()) text += "physical id\t: " + physical + "\n";
  if (!core.empty()) text += "core id\t\t: " + core + "\n";
  return text + "\n";
}

TEST(ThreadCount, CountsDistinctPhysicalCores) {
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += block("0", std::to_string(i));
  struct Case {
    std::string cpuinfo;
    size_t cores;
  } cases[] = {
      {block("0", "0") + block("0", "0"), 1},  // two hardware threads of one core
      {block("0", "0") + block("1", "0"), 2},  // same core id on two packages
      {block("", "3") + block("", "4"), 2},    // no physical id
      {sixteen, 16},
      {block("0", ""), 0},                  // no core id
      {"physical id : 0\ncore id : 0", 0},  // no empty line ends the block
      {"core id : 0\ncore id : 1\n\n", 1},  // a later line replaces the value
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(count_physical_cores(c.cpuinfo), c.cores) << c.cpuinfo;
}

TEST(ThreadCount, FallsBackToHalfTheProcessorsAndStaysWithinOneToSix) {
  struct Case {
    size_t cores;
    std::optional<long> processors;
    int32_t threads;
  } cases[] = {{1, 8, 1}, {4, 8, 4}, {16, 8, 6}, {0, 8, 4}, {0, 1, 1}, {0, 3, 1}, {0, 64, 6}, {0, std::nullopt, 1}};
  for (const Case& c : cases) EXPECT_EQ(thread_count_from(c.cores, c.processors), c.threads) << c.cores;
  int32_t here = recogniser_thread_count();
  EXPECT_GE(here, 1);
  EXPECT_LE(here, 6);
}

}  // namespace
}  // namespace speech
