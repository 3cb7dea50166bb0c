// Runs blocking work (network, child processes) on a plain thread of its own;
// a task on the shared runtime awaits the receiver, so that no runtime thread
// waits on the network. A plain function, not a coroutine: gcc 12 mishandles
// lambdas handed to coroutine templates by value.
#pragma once

#include <thread>
#include <type_traits>
#include <utility>

#include "asyncrt/oneshot.h"

namespace shell {

template <class F>
asyncrt::OneshotReceiver<std::invoke_result_t<F>> start_blocking(F work) {
  using Result = std::invoke_result_t<F>;
  auto channel = asyncrt::oneshot_channel<Result>();
  std::thread([sender = std::move(channel.first), work = std::move(work)]() mutable { sender.send(work()); }).detach();
  return std::move(channel.second);
}

}  // namespace shell
