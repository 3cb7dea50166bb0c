// The threads that run requests. Every request starts at once on a thread of
// its own; a thread that has finished its request waits a while for the next
// one instead of ending, so a busy client does not pay for a new thread per
// request. The pool grows without bound and shrinks when idle.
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

namespace speech {

// Shared by the main loop (which starts requests) and the pool's own detached
// threads, which keep the pool's state alive while they run; any thread may
// call `start`.
//
// A request never waits for another one: for every request not yet taken up
// a thread is on its way, woken from the idle threads or newly made. Waking a
// sleeping thread is a system call that costs the waker several microseconds
// and crowds the woken thread onto the waker's processor, so `start` wakes a
// thread only when none is on its way; each thread that arrives wakes up to
// two more while requests still outnumber the threads on their way. A thread
// that has just finished a request takes up a waiting request before it
// sleeps, so in a burst most requests need no wake-up at all.
class RequestThreads {
 public:
  using Task = std::move_only_function<void()>;

  explicit RequestThreads(std::chrono::milliseconds idle_limit = std::chrono::seconds(10));

  // Runs the task at once: on an idle thread, or on a new thread when none
  // is idle; the error when no thread can be started. While many requests
  // have been started that no thread has taken up yet (the processors are
  // all busy), the caller waits until threads have taken up half of them.
  std::expected<void, std::error_code> start(Task task);

  // Threads that exist now, busy or idle.
  std::size_t thread_count() const;
  // Threads waiting for a request.
  std::size_t idle_count() const;

 private:
  // One idle thread's wake-up word, a futex.
  struct Idle {
    enum : std::uint32_t { kAwake, kAsleep, kWoken };
    std::atomic<std::uint32_t> word{kAwake};
  };
  struct State {
    std::chrono::milliseconds idle_limit;
    mutable std::mutex lock;       // guards everything below; never held while a task runs
    std::deque<Task> waiting;      // requests not yet taken up by a thread
    std::vector<Idle*> idle;       // idle threads, the most recently idle last
    std::size_t on_the_way = 0;    // threads woken or made for `waiting` that have not yet arrived
    std::size_t threads = 0;       // threads alive
    bool starter_waits = false;    // a `start` waits for room in `waiting`
    std::condition_variable room;  // `waiting` has room again
  };

  static void serve(std::shared_ptr<State> state);
  // The calling thread has just arrived, woken or new: takes a request and
  // wakes or makes the threads still needed. Called with the lock held,
  // which it may release.
  static Task arrive(const std::shared_ptr<State>& state, std::unique_lock<std::mutex>& guard);
  // Sends `count` more threads on their way; the lock is released.
  static std::expected<void, std::error_code> send_threads(const std::shared_ptr<State>& state, std::size_t count,
                                                           std::unique_lock<std::mutex>& guard);
  // Takes the oldest waiting request, with the lock held.
  static Task take_waiting(State& state);
  // Waits idle for a wake-up; false when the thread has been idle too long and is to end.
  static bool wait_idle(State& state, Idle& me);

  std::shared_ptr<State> state_;
};

}  // namespace speech
