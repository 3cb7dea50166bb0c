#include "common/detached_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <string>

namespace common {
namespace {

std::string name_of_a_thread_started_as(std::string_view name) {
  std::promise<std::string> seen;
  auto started = start_detached_thread(name, [&seen] {
    char buffer[16] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    seen.set_value(buffer);
  });
  EXPECT_TRUE(started);
  return started ? seen.get_future().get() : std::string();
}

// A name longer than a thread may hold is cut rather than left unset.
TEST(DetachedThread, RunsItsBodyUnderItsNameCutToFifteenBytes) {
  EXPECT_EQ(name_of_a_thread_started_as("speech-download"), "speech-download");
  EXPECT_EQ(name_of_a_thread_started_as("speech-claude-idle"), "speech-claude-i");
}

}  // namespace
}  // namespace common
