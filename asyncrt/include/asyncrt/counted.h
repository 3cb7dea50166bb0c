// A queue that counts what it holds in a Budget: each item counts from the moment it is
// sent until whoever took it drops it (Counted<T>), so that an item being worked on (being
// written somewhere, say) still counts, and one left in the queue when the receiver goes
// is given back at once. Multi-producer, single consumer; sending never waits, so it may
// be done under a lock. A producer that reads from a source waits for room() first, so
// that what it has not read yet waits in the source.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "asyncrt/budget.h"
#include "asyncrt/runtime.h"
#include "asyncrt/unbounded.h"

namespace asyncrt {

// An item taken from a counted queue, with the bytes it is counted for until dropped.
template <class T>
struct Counted {
  T value;
  Budget::Room held;
};

template <class T>
class CountedSender {
 public:
  using Size = std::size_t (*)(const T&);

  CountedSender(UnboundedSender<Counted<T>> queue, std::shared_ptr<Budget> budget, Size size)
      : queue_(std::move(queue)), budget_(std::move(budget)), size_(size) {}

  // Counts and queues the value, whatever the budget holds; false (the value is dropped
  // and counts no more) when the receiver is gone.
  bool send(T value) const {
    auto held = budget_->hold(size_(value));
    return queue_.send(Counted<T>{std::move(value), std::move(held)});
  }

  // Returns true once the budget and every one above it hold less than their limits;
  // false once the receiver is gone or the budget has been closed.
  Task<bool> room() const {
    using namespace boost::asio::experimental::awaitable_operators;
    if (queue_.is_closed()) co_return false;
    auto outcome = co_await (budget_->wait_below_limits() || queue_.closed());
    co_return outcome.index() == 0 && std::get<0>(outcome) && !queue_.is_closed();
  }

  bool is_closed() const { return queue_.is_closed(); }
  void reset() { queue_.reset(); }
  const std::shared_ptr<Budget>& budget() const { return budget_; }

 private:
  UnboundedSender<Counted<T>> queue_;
  std::shared_ptr<Budget> budget_;
  Size size_;
};

template <class T>
class CountedReceiver {
 public:
  explicit CountedReceiver(UnboundedReceiver<Counted<T>> queue) : queue_(std::move(queue)) {}
  CountedReceiver(CountedReceiver&&) noexcept = default;
  CountedReceiver& operator=(CountedReceiver&& other) noexcept {
    queue_.close_and_drop();
    queue_ = std::move(other.queue_);
    return *this;
  }
  // What is still queued is dropped, and so given back, with the receiver.
  ~CountedReceiver() { queue_.close_and_drop(); }

  // The next item; nothing once the queue is empty and every sender is gone.
  Task<std::optional<Counted<T>>> recv() { return queue_.recv(); }
  // As UnboundedReceiver: wait_ready() to select over several queues, then try_recv().
  Task<void> wait_ready() { return queue_.wait_ready(); }
  std::optional<Counted<T>> try_recv() { return queue_.try_recv(); }
  bool is_finished() const { return queue_.is_finished(); }
  // Refuses further sends; items already queued can still be received.
  void close() { queue_.close(); }

 private:
  UnboundedReceiver<Counted<T>> queue_;
};

// A queue whose items count `size(item)` bytes in `budget` while they are queued and held.
template <class T>
std::pair<CountedSender<T>, CountedReceiver<T>> counted_channel(std::shared_ptr<Budget> budget,
                                                                typename CountedSender<T>::Size size) {
  auto [sender, receiver] = unbounded_channel<Counted<T>>();
  return {CountedSender<T>(std::move(sender), std::move(budget), size), CountedReceiver<T>(std::move(receiver))};
}

}  // namespace asyncrt
