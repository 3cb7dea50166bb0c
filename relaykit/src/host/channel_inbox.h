// The work a screen connection's frames leave behind on the relay client's task: complete
// messages to read and hand to the multiplexer, stream data for its streams, the
// greeting. One inbox per connection; it keeps that screen's order while letting the
// reading of one screen's large message run beside every other screen's traffic.
#pragma once

#include <boost/asio/strand.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "asyncrt/runtime.h"

namespace relaykit {

// Items run one at a time in the order they are given. Shared (std::shared_ptr), as
// items waiting on the runtime hold it; thread-safe, but given items by one thread at a
// time: the relay client's task.
class ChannelInbox : public std::enable_shared_from_this<ChannelInbox> {
 public:
  using Item = std::move_only_function<void()>;

  // Where an item may run: on the caller's thread when nothing given before is still
  // waiting or running (the cheap items: a message of a few MiB at most, stream data), or
  // always on a strand of the executor (a longer message).
  enum class Where { HereWhenIdle, Behind };

  // Runs `item` now or queues it behind everything given before, on a strand of
  // `executor`. An exception that leaves the item is written to standard error.
  void run(const asyncrt::Executor& executor, Item item, Where where);

  // Nothing given is still waiting or running.
  bool idle();

 private:
  static void run_reporting(Item& item);
  void finish_one();

  std::mutex mutex_;  // guards strand_ and pending_
  std::optional<boost::asio::strand<asyncrt::Executor>> strand_;
  std::size_t pending_ = 0;  // items queued on the strand and not yet finished
};

}  // namespace relaykit
