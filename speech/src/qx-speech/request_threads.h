// The threads that run requests. Every request starts at once on a thread of
// its own; a thread that has finished its request waits a while for the next
// one instead of ending, so a busy client does not pay for a new thread per
// request. The pool grows without bound and shrinks when idle.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <vector>

namespace speech {

// Shared by the main loop (which starts requests) and the pool's own detached
// threads, which keep the pool's state alive while they run; any thread may
// call `start`. A request is handed straight to one idle thread, which alone
// is woken for it.
class RequestThreads {
 public:
  using Task = std::move_only_function<void()>;

  explicit RequestThreads(std::chrono::milliseconds idle_limit = std::chrono::seconds(10));

  // Runs the task at once: on an idle thread when there is one, else on a
  // new thread; the error when no thread can be started.
  std::expected<void, std::error_code> start(Task task);

  // Threads that exist now, busy or idle.
  std::size_t thread_count() const;
  // Threads waiting for a request.
  std::size_t idle_count() const;

 private:
  // One idle thread: the task handed to it, and its own wake-up.
  struct Idle {
    std::binary_semaphore handed{0};
    Task task;  // written by the one that took this thread off the idle list, before `handed`
  };
  struct State {
    std::chrono::milliseconds idle_limit;
    mutable std::mutex lock;  // guards idle and threads; never held while a task runs
    std::vector<Idle*> idle;  // idle threads, the most recently idle last
    std::size_t threads = 0;  // threads alive
  };

  static void serve(std::shared_ptr<State> state, Task first);
  // Waits for the next task; none when the thread has been idle too long and is to end.
  static Task next_task(State& state, Idle& me);

  std::shared_ptr<State> state_;
};

}  // namespace speech
