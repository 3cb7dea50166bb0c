// System calls that a signal may interrupt are started again.
#pragma once

#include <cerrno>
#include <utility>

namespace common {

// Calls `call` until it does not fail with EINTR; returns its last result.
template <class Call>
auto retry_on_eintr(Call&& call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace common
