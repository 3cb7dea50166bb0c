/*
 * Checks how the runtime runs, resumes and destroys coroutine tasks, on its workers and on the
 * lane reached through its executor. Tasks are watched from outside through channels and atomic
 * flags: once a frame that owns a receiver is destroyed, the sender's send returns false. The
 * shutdown tests keep the runtime in an inner block, so its destructor runs at the closing brace
 * while the sender lives on.
 */
#include "asyncrt/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <stdexcept>
#include <thread>

#include "asyncrt/lane.h"
#include "asyncrt/notify.h"
#include "asyncrt/oneshot.h"
#include "asyncrt/timer.h"
#include "asyncrt/unbounded.h"

namespace asyncrt {
namespace {

using namespace std::chrono_literals;

Task<int> answer() { co_return 42; }
Task<int> fails() {
  throw std::runtime_error("boom");
  // Never reached, but co_return makes this a coroutine, so the exception is kept in the task
  // instead of leaving the call to fails().
  co_return 0;
}

// Blocks its worker until `count` tasks run at the same time (or two seconds pass).
Task<void> meet(std::shared_ptr<std::atomic<int>> arrived, int count, UnboundedSender<bool> out) {
  arrived->fetch_add(1);
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (arrived->load() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  out.send(arrived->load() >= count);
  co_return;
}

Task<void> throws_later() {
  co_await sleep_for(1ms);
  throw std::runtime_error("a spawned task failed");
}

TEST(Runtime, BlockOnGivesTheTasksValueOrRethrows) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(answer()), 42);
  EXPECT_THROW(rt.block_on(fails()), std::runtime_error);
}

TEST(Runtime, SpawnedTasksRunOnAllWorkersAtOnce) {
  Runtime rt(4);
  auto [tx, rx] = unbounded_channel<bool>();
  auto arrived = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 4; ++i) rt.spawn(meet(arrived, 4, tx));
  // The tasks hold copies of the sender. Unless this one goes too, recv() never reports the end
  // and the loop below waits forever.
  tx.reset();
  auto all_met = rt.block_on([&]() -> Task<bool> {
    bool met = true;
    while (auto one = co_await rx.recv()) met = met && *one;
    co_return met;
  }());
  EXPECT_TRUE(all_met);
}

TEST(Runtime, AFailingTaskDoesNotStopTheRuntime) {
  Runtime rt(2);
  rt.spawn(throws_later());
  // Leaves the spawned task, which throws after 1 ms, time to fail before the runtime is used
  // again.
  rt.block_on(sleep_for(10ms));
  EXPECT_EQ(rt.block_on(answer()), 42);
}

TEST(Runtime, ShutdownDestroysSuspendedTasks) {
  auto [tx, rx] = unbounded_channel<int>();
  {
    Runtime rt(2);
    rt.spawn([](UnboundedReceiver<int> r) -> Task<void> { co_await r.recv(); }(std::move(rx)));
  }
  // The receiver lived in the destroyed task's frame.
  EXPECT_FALSE(tx.send(1));
}

// A plain thread (a blocking read, a dialog) may wake a task at any moment, also while the
// runtime is being taken down: the wake then resumes nothing and touches no part of the
// runtime that is going away.
TEST(Runtime, AWakeFromAPlainThreadDuringShutdownIsSafe) {
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = oneshot_channel<int>();
    // Declared outside the inner block so that the thread can outlive the runtime and be joined
    // afterwards.
    std::thread waker;
    {
      Runtime rt(2);
      auto waiting = std::make_shared<std::atomic<bool>>(false);
      // The flag is shared because the task's frame can outlive the local pointer, which is
      // destroyed before the runtime.
      rt.spawn([](OneshotReceiver<int> r, std::shared_ptr<std::atomic<bool>> waiting) -> Task<void> {
        *waiting = true;
        (void)co_await r.recv();
      }(std::move(rx), waiting));
      while (!*waiting) std::this_thread::yield();
      // Started just before the block ends, so the send may fall before, during or after the
      // runtime's destruction; the many rounds vary the timing.
      waker = std::thread([tx = std::move(tx), round]() mutable { tx.send(round); });
    }
    waker.join();
  }
}

TEST(Lane, RunsItsTasksOnOneThreadOfItsOwn) {
  Runtime rt(2);
  auto lane = lane_executor(rt.executor());
  EXPECT_EQ(lane, lane_executor(rt.executor()));
  auto threads = rt.block_on([](Executor lane) -> Task<std::pair<std::thread::id, std::thread::id>> {
    auto worker = std::this_thread::get_id();
    std::thread::id on_lane;
    co_await boost::asio::co_spawn(
        lane,
        [&on_lane]() -> Task<void> {
          on_lane = std::this_thread::get_id();
          co_await sleep_for(1ms);
          // A default id stands for no thread, so resuming elsewhere after the sleep makes the
          // first check below fail.
          if (on_lane != std::this_thread::get_id()) on_lane = {};
        }(),
        boost::asio::use_awaitable);
    co_return std::pair{worker, on_lane};
  }(lane));
  EXPECT_NE(threads.second, std::thread::id());
  EXPECT_NE(threads.first, threads.second);
}

TEST(Lane, ShutdownDestroysTheTasksSuspendedThere) {
  auto [tx, rx] = unbounded_channel<int>();
  {
    Runtime rt(2);
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    // Nothing awaits this detached task, so the flag is what shows that it has started before the
    // runtime goes.
    boost::asio::co_spawn(
        lane_executor(rt.executor()),
        [](UnboundedReceiver<int> r, std::shared_ptr<std::atomic<bool>> waiting) -> Task<void> {
          *waiting = true;
          co_await r.recv();
        }(std::move(rx), waiting),
        boost::asio::detached);
    while (!*waiting) std::this_thread::yield();
  }
  // The receiver lived in the destroyed task's frame.
  EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace asyncrt
