// The one monotonic clock every time the service compares comes from.
#pragma once

#include <chrono>
#include <functional>

namespace speech {

using MonotonicTime = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicTime()>;

// The system's monotonic clock.
MonotonicTime monotonic_now();

// At least `span` from `since` to `now`; a `now` earlier than `since` counts
// as no time passed.
inline bool elapsed_at_least(MonotonicTime since, MonotonicTime now, std::chrono::milliseconds span) {
  if (now < since) return span.count() <= 0;
  return now - since >= span;
}

}  // namespace speech
