/*
 * Lets threads that name the same owner through one at a time: the constructor queues on the
 * owner's map entry, and the destructor wakes one waiter or erases the entry.
 */
#include "service/owner_turns.h"

namespace speech {

OwnerTurns::Turn::Turn(OwnerTurns& turns, const std::string& owner) : turns_(turns) {
  std::unique_lock guard(turns_.lock_);
  owner_ = turns_.owners_.try_emplace(owner).first;
  Owner& queue = owner_->second;
  // Counted before the wait, so a turn ending meanwhile leaves the entry in place.
  ++queue.opens;
  queue.turn_over.wait(guard, [&] { return !queue.running; });
  queue.running = true;
}

OwnerTurns::Turn::~Turn() {
  std::lock_guard guard(turns_.lock_);
  Owner& queue = owner_->second;
  queue.running = false;
  if (--queue.opens == 0) {
    turns_.owners_.erase(owner_);
  } else {
    queue.turn_over.notify_one();
  }
}

}  // namespace speech
