// A limit on the bytes waiting in a queue for its consumer. Producers count what they
// queue (add, which never waits) and, before an item that may be large, wait for room
// (room_for) outside every lock of their own; the consumer gives back what it has dealt
// with (release). Room is handed out in the order it was asked for, so a large item is not
// passed over for ever by small ones. Share it through a std::shared_ptr; any thread.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "asyncrt/runtime.h"
#include "asyncrt/wait_list.h"

namespace asyncrt {

class Budget : public std::enable_shared_from_this<Budget> {
 public:
  // Room held for one item until its holder has queued the item (and counted it with add)
  // or given up; dropping it gives the room back. An empty Room holds none: the budget was
  // closed.
  class Room {
   public:
    Room() = default;
    Room(Room&& other) noexcept : budget_(std::move(other.budget_)), bytes_(other.bytes_) {}
    Room& operator=(Room&&) = delete;
    ~Room() {
      if (budget_) budget_->release(bytes_);
    }
    explicit operator bool() const { return budget_ != nullptr; }

   private:
    friend class Budget;
    Room(std::shared_ptr<Budget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    std::shared_ptr<Budget> budget_;
    std::size_t bytes_ = 0;
  };

  explicit Budget(std::size_t limit) : limit_(limit) {}

  // Waits until `bytes` more fit under the limit (an item larger than the limit fits once
  // nothing else is held) and holds them; an empty Room once the budget is closed. No room
  // is needed for nothing.
  Task<Room> room_for(std::size_t bytes) {
    auto self = shared_from_this();
    Waiter waiter(bytes);
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return Room();
      if (bytes == 0 || (waiting_.empty() && fits(bytes))) {
        held_ += bytes;
        co_return Room(self, bytes);
      }
      waiting_.push_back(&waiter);
    }
    // Leaves the queue of waiters however the wait ends, a cancelled or destroyed task's
    // included, and gives back room granted to a waiter that did not take it.
    struct Withdraw {
      Budget& budget;
      Waiter& waiter;
      bool taken = false;
      ~Withdraw() {
        std::lock_guard lock(budget.mutex_);
        if (waiter.granted && !taken) {
          budget.held_ -= std::min(waiter.bytes, budget.held_);
        } else if (!waiter.granted) {
          budget.waiting_.remove(&waiter);
        }
        budget.grant_waiting();
      }
    } withdraw{*this, waiter};
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (waiter.granted) {
          withdraw.taken = true;
          co_return Room(self, bytes);
        }
        if (closed_) co_return Room();
      }
      co_await waiter.wake.wait(mutex_, [&] { return waiter.granted || closed_; });
    }
  }

  // Counts bytes held already (what has arrived, and must be kept) without waiting, until
  // the Room is dropped; they make later askers wait as any others do.
  Room hold(std::size_t bytes) {
    add(bytes);
    return Room(shared_from_this(), bytes);
  }

  // Counts bytes queued without waiting (small items, or those whose room was held).
  void add(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    held_ += bytes;
  }

  // Gives back bytes the consumer has dealt with.
  void release(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    held_ -= std::min(bytes, held_);
    grant_waiting();
  }

  // The queue has ended: every waiter, now and later, gets no room.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto* waiter : waiting_) waiter->wake.wake_all();
  }

  // Bytes counted now: queued, and held as room.
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

  std::size_t limit() const { return limit_; }

 private:
  struct Waiter {
    explicit Waiter(std::size_t bytes) : bytes(bytes) {}
    std::size_t bytes;
    bool granted = false;
    detail::WaitList wake;
  };

  bool fits(std::size_t bytes) const { return held_ == 0 || held_ + bytes <= limit_; }

  // With mutex_ held: room for the waiters at the front, in order, as long as they fit.
  void grant_waiting() {
    while (!waiting_.empty() && !closed_ && fits(waiting_.front()->bytes)) {
      auto* waiter = waiting_.front();
      waiting_.pop_front();
      held_ += waiter->bytes;
      waiter->granted = true;
      waiter->wake.wake_all();
    }
  }

  const std::size_t limit_;
  mutable std::mutex mutex_;  // guards everything below and each waiter's fields
  std::size_t held_ = 0;
  bool closed_ = false;
  std::list<Waiter*> waiting_;  // in arrival order; each lives in its waiting task's frame
};

inline std::shared_ptr<Budget> make_budget(std::size_t limit) { return std::make_shared<Budget>(limit); }

}  // namespace asyncrt
