// A lane: one thread of its own beside a runtime's workers, for a connection that one
// thread serves best. Its reads, writes and timers run in turn on that thread, with no
// second worker contending for the socket and no strand to hand work between threads.
//
// One lane per runtime (per execution context), made on first use. Runtime::shutdown stops
// it after the workers; a context that is not a Runtime's stops it when it is destroyed.
#pragma once

#include "asyncrt/runtime.h"

namespace asyncrt {

// The executor of the lane of the context `executor` belongs to.
Executor lane_executor(const Executor& executor);

}  // namespace asyncrt
