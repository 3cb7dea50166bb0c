// An account of the bytes held somewhere (in a queue, a buffer, a message being read)
// against a limit. Whoever holds bytes counts them: without waiting (add, hold), only if
// there is room at once (try_hold, Room::try_grow), or after waiting for room (room_for);
// what has been dealt with is given back (release, or dropping the Room). Those who read
// from a source may instead wait until the account, and every one above it, is below its
// limit (wait_below_limits), and leave the rest in the source meanwhile.
//
// A budget may stand under another: every byte counted in it counts in its parent too
// (and so on up), while each keeps a limit of its own. Share it through a
// std::shared_ptr; any thread. A budget never holds its own lock while it takes its
// parent's.
//
// Order: room_for hands out room in the order it was asked for, so that a large item is
// not passed over for ever by small ones waiting beside it. Bytes counted without waiting
// (add, hold) take no turn: they count at once, ahead of every waiter, and may pass the
// limit, which then keeps the waiters waiting longer. room_for, try_hold and try_grow look
// at this budget's own limit, not at its parents'.
#pragma once

#include <algorithm>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "asyncrt/runtime.h"
#include "asyncrt/wait_list.h"

namespace asyncrt {

class Budget : public std::enable_shared_from_this<Budget> {
 public:
  // Bytes counted for one holder until it drops the Room (or moves it on). An empty Room
  // counts none: room_for found the budget closed.
  class Room {
   public:
    Room() = default;
    Room(Room&& other) noexcept : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Room& operator=(Room&& other) noexcept {
      if (this != &other) {
        give_back();
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~Room() { give_back(); }
    explicit operator bool() const { return budget_ != nullptr; }
    std::size_t bytes() const { return bytes_; }

    // Counts `more` bytes in the same room if room_for would give them at once; false, and
    // nothing counted, when it would not or the room is empty.
    bool try_grow(std::size_t more) {
      if (!budget_ || !budget_->try_add(more)) return false;
      bytes_ += more;
      return true;
    }

   private:
    friend class Budget;
    Room(std::shared_ptr<Budget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    void give_back() {
      if (auto budget = std::move(budget_)) budget->release(std::exchange(bytes_, 0));
    }
    std::shared_ptr<Budget> budget_;
    std::size_t bytes_ = 0;
  };

  explicit Budget(std::size_t limit, std::shared_ptr<Budget> parent = nullptr)
      : limit_(limit), parent_(std::move(parent)) {}

  // Waits until `bytes` more fit under the limit (an item larger than the limit fits once
  // nothing else is held) and holds them; an empty Room once the budget is closed. No room
  // is needed for nothing.
  Task<Room> room_for(std::size_t bytes) {
    auto self = shared_from_this();
    Waiter waiter(bytes);
    {
      std::unique_lock lock(mutex_);
      if (closed_) co_return Room();
      if (bytes == 0 || (waiting_.empty() && fits(bytes))) {
        held_ += bytes;
        lock.unlock();
        if (parent_) parent_->add(bytes);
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
        std::size_t released = 0, granted = 0;
        {
          std::lock_guard lock(budget.mutex_);
          if (waiter.granted && !taken) {
            released = std::min(waiter.bytes, budget.held_);
            budget.held_ -= released;
            if (budget.held_ < budget.limit_) budget.below_.wake_all();
          } else if (!waiter.granted) {
            budget.waiting_.remove(&waiter);
          }
          granted = budget.grant_waiting();
        }
        budget.pass_up(granted, released);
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
  // the Room is dropped.
  Room hold(std::size_t bytes) {
    add(bytes);
    return Room(shared_from_this(), bytes);
  }

  // Counts bytes without waiting (small items, or those whose room was held).
  void add(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      held_ += bytes;
    }
    if (parent_) parent_->add(bytes);
  }

  // The room room_for would give at once: when nobody waits for room and `bytes` fit, or
  // are none; nothing otherwise (or once the budget is closed).
  std::optional<Room> try_hold(std::size_t bytes) {
    if (!try_add(bytes)) return std::nullopt;
    return Room(shared_from_this(), bytes);
  }

  // Gives back bytes the consumer has dealt with.
  void release(std::size_t bytes) {
    std::size_t released = 0, granted = 0;
    {
      std::lock_guard lock(mutex_);
      released = std::min(bytes, held_);
      held_ -= released;
      granted = grant_waiting();
      if (held_ < limit_) below_.wake_all();
    }
    pass_up(granted, released);
  }

  // Whether this budget holds less than its own limit (its parents' are not looked at).
  bool below_limit() const {
    std::lock_guard lock(mutex_);
    return held_ < limit_;
  }

  // Returns true once this budget and every one above it hold less than their limits;
  // false once this budget or one above it has been closed (a budget above that closes
  // while this one is at its limit is seen once this one is below it).
  Task<bool> wait_below_limits() {
    auto self = shared_from_this();
    for (;;) {
      Budget* full = nullptr;
      for (Budget* budget = this; budget; budget = budget->parent_.get()) {
        std::lock_guard lock(budget->mutex_);
        if (budget->closed_) co_return false;
        if (!full && budget->held_ >= budget->limit_) full = budget;
      }
      if (!full) co_return true;
      co_await full->below_.wait(full->mutex_, [full] { return full->closed_ || full->held_ < full->limit_; });
    }
  }

  // Every waiter of room_for, now and later, gets no room, and those of wait_below_limits
  // here are told so; bytes are still counted and given back as before.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (auto* waiter : waiting_) waiter->wake.wake_all();
      below_.wake_all();
    }
    // A waiter of a budget below waits on the first one at its limit, which may be above.
    for (Budget* budget = parent_.get(); budget; budget = budget->parent_.get()) {
      std::lock_guard lock(budget->mutex_);
      budget->below_.wake_all();
    }
  }

  // Bytes counted now: queued, and held as room; in a parent, its children's too.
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

  bool try_add(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || (bytes != 0 && (!waiting_.empty() || !fits(bytes)))) return false;
      held_ += bytes;
    }
    if (parent_) parent_->add(bytes);
    return true;
  }

  // With mutex_ held: room for the waiters at the front, in order, as long as they fit.
  // The bytes granted, which the caller passes up once the lock is let go.
  std::size_t grant_waiting() {
    std::size_t granted = 0;
    while (!waiting_.empty() && !closed_ && fits(waiting_.front()->bytes)) {
      auto* waiter = waiting_.front();
      waiting_.pop_front();
      held_ += waiter->bytes;
      granted += waiter->bytes;
      waiter->granted = true;
      waiter->wake.wake_all();
    }
    return granted;
  }

  // Without mutex_ held: what this budget counted and gave back, counted likewise above.
  void pass_up(std::size_t added, std::size_t released) {
    if (!parent_) return;
    if (added) parent_->add(added);
    if (released) parent_->release(released);
  }

  const std::size_t limit_;
  const std::shared_ptr<Budget> parent_;
  mutable std::mutex mutex_;  // guards everything below and each waiter's fields
  std::size_t held_ = 0;
  bool closed_ = false;
  std::list<Waiter*> waiting_;  // in arrival order; each lives in its waiting task's frame
  detail::WaitList below_;      // the waiters of wait_below_limits on this budget
};

inline std::shared_ptr<Budget> make_budget(std::size_t limit, std::shared_ptr<Budget> parent = nullptr) {
  return std::make_shared<Budget>(limit, std::move(parent));
}

}  // namespace asyncrt
