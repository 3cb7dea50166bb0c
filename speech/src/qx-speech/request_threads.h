// The threads that run requests. Every request runs on a thread of its own
// and never waits for another request to end; a thread that has finished its
// request takes up the next one or waits a while for it instead of ending,
// so a busy client does not pay for a new thread per request. The pool grows
// without bound and shrinks when idle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "qx-speech/adaptive_mutex.h"

namespace speech {

// Shared by the main loop (which starts requests) and the pool's own detached
// threads, which keep the pool's state alive while they run; any thread may
// call `start`.
//
// A request not yet taken up has a thread on its way for it, woken from the
// idle threads or newly made, or is taken up by a thread that has just
// finished a request, whichever comes first. Waking a sleeping thread is a system call that costs the waker
// several microseconds and crowds the woken thread onto the waker's
// processor, so `start` wakes a thread only when none is on its way; each
// thread that arrives sends up to two more while requests outnumber the
// threads on their way.
//
// While a few threads (kBusyLimit) have each taken up a request within the
// last millisecond, requests that wait are left to them as they finish: they
// are working through short requests, and more threads would only take
// turns on the same processors, their wake-ups and sleeps costing more than
// the requests. A request that runs longer (one that waits for claude, or
// decodes speech) does not hold others back this way. A keeper thread
// watches meanwhile: a request that has waited 2 ms for a thread (the busy
// ones are held up after all) gets a thread sent for it and for the next
// ones, more each time up to as many as may wait.
class RequestThreads {
 public:
  using Task = std::move_only_function<void()>;

  // `most_waiting`: requests not yet taken up by a thread before `start`
  // waits for room.
  explicit RequestThreads(std::chrono::milliseconds idle_limit = std::chrono::seconds(10),
                          std::size_t most_waiting = 256);

  // Runs the task on a thread of its own: an idle one, a new one, or one that
  // has just finished a request; the error when no thread can be started.
  // While many requests wait to be taken up (the processors are all busy),
  // the caller waits until threads have taken up half of them.
  std::expected<void, std::error_code> start(Task task);

  // Threads that exist now, busy or idle.
  std::size_t thread_count() const;
  // Threads waiting for a request.
  std::size_t idle_count() const;

 private:
  using Clock = std::chrono::steady_clock;
  // One thread of the pool: its wake-up word (a futex) for when it is idle,
  // and its place among the busy threads for when it runs a request.
  struct Worker {
    enum : std::uint32_t { kAwake, kAsleep, kWoken };
    std::atomic<std::uint32_t> word{kAwake};
    Clock::time_point busy_since;  // these three guarded by State::lock
    Worker* earlier = nullptr;     // the busy thread that took up its request before this one
    Worker* later = nullptr;
  };
  struct State {
    std::chrono::milliseconds idle_limit;
    std::size_t most_waiting;
    mutable AdaptiveMutex lock;  // guards everything below; never held while a task runs
    struct Waiting {
      Task task;
      Clock::time_point since;
    };
    std::deque<Waiting> waiting;   // requests not yet taken up by a thread, the oldest first
    std::vector<Worker*> idle;     // idle threads, the most recently idle last
    std::size_t on_the_way = 0;    // threads woken or made for `waiting` that have not yet arrived
    Worker* first_busy = nullptr;  // threads running a request, in the order they took it up
    Worker* last_busy = nullptr;
    std::size_t threads = 0;           // threads alive
    bool keeper_watches = false;       // the keeper thread runs
    bool starter_waits = false;        // a `start` waits for room in `waiting`
    std::condition_variable_any room;  // `waiting` has room again
  };
  using Guard = std::unique_lock<AdaptiveMutex>;

  static void serve(std::shared_ptr<State> state);
  static void keep(std::shared_ptr<State> state);
  // With the lock held: starts the keeper unless it runs.
  static void watch(const std::shared_ptr<State>& state);
  // How many more threads the waiting requests need, with the lock held.
  static std::size_t threads_needed(const State& state);
  // With the lock held: sends up to `most` more threads while requests
  // outnumber the threads on their way, within the busy limit; starts the
  // keeper when the limit holds some back. Releases the lock.
  static void send_for_waiting(const std::shared_ptr<State>& state, std::size_t most, Guard& guard);
  // Wakes or makes `count` threads; the lock is released. The error when a
  // thread could not be made.
  static std::expected<void, std::error_code> send_threads(const std::shared_ptr<State>& state, std::size_t count,
                                                           Guard& guard);
  // Takes the oldest waiting request for `me`, with the lock held.
  static Task take_waiting(State& state, Worker& me);
  static void done(State& state, Worker& me);
  // Threads that took up their request within the last millisecond, counted
  // up to the busy limit, with the lock held.
  static std::size_t busy_with_short_requests(const State& state);
  // Waits idle for a wake-up; false when the thread has been idle too long and is to end.
  static bool wait_idle(State& state, Worker& me);

  std::shared_ptr<State> state_;
};

}  // namespace speech
