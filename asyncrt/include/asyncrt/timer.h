// Timers on the runtime: sleeping, intervals and bounding a task by a time-out.
#pragma once

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "asyncrt/runtime.h"

namespace asyncrt {

using Clock = std::chrono::steady_clock;

inline Task<void> sleep_for(Clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

inline Task<void> sleep_until(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Ticks once per period. The first tick completes at once; a tick that is late fires as
// soon as it can, and the ticks after it keep the period from then on.
class Interval {
 public:
  explicit Interval(Clock::duration period) : period_(period) {}

  Task<void> tick() {
    auto now = Clock::now();
    auto scheduled = next_.value_or(now);
    if (scheduled > now) {
      co_await sleep_until(scheduled);
      now = scheduled;
    }
    next_ = std::max(now, scheduled) + period_;
  }

  Clock::duration period() const { return period_; }

 private:
  Clock::duration period_;
  std::optional<Clock::time_point> next_;
};

// Runs `task` for at most `limit`; nothing (the task is cancelled) when the time runs out.
// A task that completes just as the time runs out has its result dropped: bound a channel
// wait with the receiver's wait_ready() (or Notify::notified_for), not with recv().
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto result = co_await (std::move(task) || sleep_for(limit));
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return std::nullopt;
}

// The same for a task without a value: true when it ended in time.
inline Task<bool> with_timeout(Task<void> task, Clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto result = co_await (std::move(task) || sleep_for(limit));
  co_return result.index() == 0;
}

}  // namespace asyncrt
