/*
 * Keeps one engine and its load state behind a mutex and a condition variable. A caller takes a
 * Hold, which waits out a running load, tries use, and calls load when nothing is loaded. That
 * call gives up the lock for the slow part, and finish_load takes it again to store the outcome
 * and wake those who wait.
 */
#include "service/engine_slot.h"

namespace speech {

namespace {

// Leaves the slot Failed and wakes its waiters when a load ends without a
// result (the loader threw), so that no later request waits for it for ever.
class LoadingGuard {
 public:
  explicit LoadingGuard(std::function<void()> interrupted) : interrupted_(std::move(interrupted)) {}
  ~LoadingGuard() {
    if (interrupted_) interrupted_();
  }
  LoadingGuard(const LoadingGuard&) = delete;
  LoadingGuard& operator=(const LoadingGuard&) = delete;
  void dismiss() { interrupted_ = nullptr; }

 private:
  std::function<void()> interrupted_;
};

}  // namespace

// Making a Hold can block for as long as another caller's load takes; the wait gives up the lock
// meanwhile.
EngineSlot::Hold::Hold(EngineSlot& slot) : slot_(slot), lock_(slot.lock_) { slot_.wait_settled(lock_); }

std::shared_ptr<Engine> EngineSlot::Hold::use(MonotonicTime now) {
  if (slot_.state_ != State::Loaded) return nullptr;
  slot_.last_use_ = now;
  return slot_.engine_;
}

// Failed does not count as taken, so a caller may try again after a failed load.
bool EngineSlot::Hold::taken() const { return slot_.state_ == State::Loading || slot_.state_ == State::Loaded; }

void EngineSlot::Hold::reacquire() {
  lock_.lock();
  slot_.wait_settled(lock_);
}

std::expected<std::shared_ptr<Engine>, std::string> EngineSlot::Hold::load(const Load& load,
                                                                           const MonotonicClock& now) {
  // Set before the lock is let go, so every other Hold waits and no second load starts. The hold
  // must own the lock on entry, or the unlock below throws.
  slot_.state_ = State::Loading;
  slot_.message_.clear();
  lock_.unlock();
  LoadingGuard loading([this, &now] {
    slot_.finish_load(std::unexpected(std::string("the speech models could not be loaded: the load was interrupted")),
                      now());
  });
  auto outcome = load();
  // Dismissed first, so that the guard cannot replace the real outcome with its "interrupted"
  // failure.
  loading.dismiss();
  // The slot gets a copy, which leaves the caller the same engine pointer or error to return.
  slot_.finish_load(outcome, now());
  return outcome;
}

void EngineSlot::finish_load(std::expected<std::shared_ptr<Engine>, std::string> outcome, MonotonicTime now) {
  std::lock_guard guard(lock_);
  if (outcome) {
    state_ = State::Loaded;
    engine_ = std::move(*outcome);
    last_use_ = now;
  } else {
    state_ = State::Failed;
    message_ = std::move(outcome.error());
  }
  changed_.notify_all();
}

void EngineSlot::wait_settled(std::unique_lock<std::mutex>& guard) {
  // The condition is checked again after each wake-up, and a failed load ends the wait just as a
  // successful one does.
  changed_.wait(guard, [&] { return state_ != State::Loading; });
}

// Does not wait for a load: during one it returns Loading at once, so a status can be given
// meanwhile.
EngineSlot::View EngineSlot::view() {
  std::lock_guard guard(lock_);
  return {state_, engine_, message_};
}

void EngineSlot::touch(MonotonicTime now) {
  std::lock_guard guard(lock_);
  if (state_ == State::Loaded) last_use_ = now;
}

std::shared_ptr<Engine> EngineSlot::unload_if_unused(MonotonicTime now, std::chrono::milliseconds idle) {
  std::lock_guard guard(lock_);
  if (state_ != State::Loaded || !elapsed_at_least(last_use_, now, idle)) return nullptr;
  state_ = State::NotLoaded;
  // The slot's reference passes to the caller, so if it is the last one the engine is destroyed
  // after the lock is released.
  return std::move(engine_);
}

std::shared_ptr<Engine> EngineSlot::loaded_when_settled() {
  std::unique_lock guard(lock_);
  wait_settled(guard);
  return state_ == State::Loaded ? engine_ : nullptr;
}

bool EngineSlot::forget_failure() {
  std::lock_guard guard(lock_);
  if (state_ != State::Failed) return false;
  state_ = State::NotLoaded;
  message_.clear();
  return true;
}

}  // namespace speech
