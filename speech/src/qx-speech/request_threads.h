// The threads that run requests. Every request starts at once on a thread of
// its own; a thread that has finished its request waits a while for the next
// one instead of ending, so a busy client does not pay for a new thread per
// request. The pool grows without bound and shrinks when idle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace speech {

// Shared by the main loop (which starts requests) and the pool's own detached
// threads, which keep the pool's state alive while they run; any thread may
// call `start`.
class RequestThreads {
 public:
  using Task = std::function<void()>;

  explicit RequestThreads(std::chrono::milliseconds idle_limit = std::chrono::seconds(10));

  // Runs the task at once: on a waiting thread when one is free, else on a
  // new thread. Throws std::system_error when no thread can be started.
  void start(Task task);

  // Threads that exist now, busy or waiting.
  std::size_t thread_count() const;
  // Threads waiting for a request.
  std::size_t idle_count() const;

 private:
  struct State {
    std::chrono::milliseconds idle_limit;
    mutable std::mutex lock;  // guards the members below
    std::condition_variable work_arrived;
    std::deque<Task> queue;   // never longer than `waiting`: each task has a waiting thread
    std::size_t waiting = 0;  // threads waiting for a task
    std::size_t threads = 0;  // threads alive
  };

  static void serve(std::shared_ptr<State> state, Task first);

  std::shared_ptr<State> state_;
};

}  // namespace speech
