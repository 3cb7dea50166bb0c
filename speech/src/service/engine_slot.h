// The engine slot: at most one loaded engine, loaded on demand by one caller
// while the others wait, and freed after a spell without use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/monotonic_time.h"

namespace speech {

class Engine;  // the loaded recognisers (engine/engine.h)

// Held by the Service; used by request threads (ensure, touch, the status),
// the sweep (unloading) and the download thread (the engine to upgrade), from
// any thread. Its lock is taken after a RecordingEntry's and before a
// Downloader's state lock; it is never held while an engine loads.
class EngineSlot {
 public:
  enum class State { NotLoaded, Loading, Loaded, Failed };

  // What the slot holds at one moment.
  struct View {
    State state = State::NotLoaded;
    std::shared_ptr<Engine> engine;  // Loaded
    std::string message;             // Failed: the last load's error
  };

  using Load = std::function<std::expected<std::shared_ptr<Engine>, std::string>()>;

  // The slot locked, once no load runs: what `ensure_engine` decides while it
  // looks at the model sets, it decides under this lock.
  class Hold {
   public:
    // The loaded engine, its last use moved to `now`; null when none is loaded.
    std::shared_ptr<Engine> use(MonotonicTime now);
    // A load runs or an engine is loaded (another caller got there first).
    bool taken() const;
    void release() { lock_.unlock(); }
    // Takes the lock again, once no load runs.
    void reacquire();
    // Marks the slot Loading, lets go of the lock and runs `load`; then keeps
    // the engine (its last use `now()`) or the error and wakes every waiter.
    // A load that throws leaves the slot Failed. The hold ends released.
    std::expected<std::shared_ptr<Engine>, std::string> load(const Load& load, const MonotonicClock& now);

   private:
    friend class EngineSlot;
    explicit Hold(EngineSlot& slot);
    EngineSlot& slot_;
    std::unique_lock<std::mutex> lock_;
  };

  Hold hold() { return Hold(*this); }
  View view();
  // Moves the last use of a loaded engine to `now`.
  void touch(MonotonicTime now);
  // Frees a loaded engine unused for `idle` (the caller knows no recording is
  // open): the engine let go of, or null when it stays.
  std::shared_ptr<Engine> unload_if_unused(MonotonicTime now, std::chrono::milliseconds idle);
  // The loaded engine once no load runs, or null.
  std::shared_ptr<Engine> loaded_when_settled();
  // A failed load's error no longer holds (its set was repaired): the slot
  // is NotLoaded again. True when it was Failed.
  bool forget_failure();

 private:
  void wait_settled(std::unique_lock<std::mutex>& guard);
  void finish_load(std::expected<std::shared_ptr<Engine>, std::string> outcome, MonotonicTime now);

  std::mutex lock_;                  // guards state_, engine_, last_use_ and message_
  std::condition_variable changed_;  // a load has ended
  State state_ = State::NotLoaded;
  std::shared_ptr<Engine> engine_;
  MonotonicTime last_use_{};
  std::string message_;
};

}  // namespace speech
