// The shared async runtime: one multi-thread io_context, its worker threads, spawning of
// tasks and blocking a plain thread on a task.
//
// Owned by the program (the shell makes one); every library that runs tasks is handed its
// executor. Tasks are C++20 coroutines (Task<T> = boost::asio::awaitable<T>).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace asyncrt {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

namespace detail {
void report_task_failure(std::exception_ptr error);
bool on_runtime_thread();
[[noreturn]] void block_on_from_worker();
}  // namespace detail

// Starts `task` on a strand of its own on `executor`, without waiting for it. The strand
// keeps the parts of one task (the operands of `||`, a time-out) from running at the same
// time on two threads, as Asio's cancellation requires. An exception that leaves the task
// is written to standard error; it never ends the program.
void spawn(const Executor& executor, Task<void> task);

// A thread pool running one io_context. Thread-safe. The destructor stops the loop and
// joins the workers; tasks still suspended then are destroyed without resuming.
class Runtime {
 public:
  // `threads` 0 means one worker per processor (at least two).
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return context_.get_executor(); }
  void spawn(Task<void> task) { asyncrt::spawn(executor(), std::move(task)); }

  // Runs `task` on the runtime (on a strand of its own) and blocks the calling thread until it ends; returns its
  // value or rethrows its exception. Must not be called on one of the runtime's threads.
  template <class T>
  T block_on(Task<T> task) {
    if (detail::on_runtime_thread()) detail::block_on_from_worker();
    std::promise<T> promise;
    auto result = promise.get_future();
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(boost::asio::make_strand(context_), std::move(task), [&promise](std::exception_ptr error) {
        if (error)
          promise.set_exception(error);
        else
          promise.set_value();
      });
    } else {
      boost::asio::co_spawn(boost::asio::make_strand(context_), std::move(task),
                            [&promise](std::exception_ptr error, T value) {
                              if (error)
                                promise.set_exception(error);
                              else
                                promise.set_value(std::move(value));
                            });
    }
    return result.get();
  }

  // Stops the loop and joins the workers (also done by the destructor). Idempotent.
  void shutdown();

  std::size_t thread_count() const { return threads_.size(); }

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace asyncrt
