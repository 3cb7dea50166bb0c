// Worker threads and task spawning of the shared runtime.
#include "asyncrt/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace asyncrt {

namespace {
thread_local bool t_on_runtime_thread = false;
}

namespace detail {

void report_task_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "asyncrt: a task ended with an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "asyncrt: a task ended with an exception\n");
  }
}

bool on_runtime_thread() { return t_on_runtime_thread; }

void block_on_from_worker() {
  std::fprintf(stderr, "asyncrt: block_on called on a runtime thread\n");
  std::abort();
}

}  // namespace detail

void spawn(const Executor& executor, Task<void> task) {
  boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(task), [](std::exception_ptr error) {
    if (error) detail::report_task_failure(error);
  });
}

Runtime::Runtime(std::size_t threads) : work_(boost::asio::make_work_guard(context_)) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      t_on_runtime_thread = true;
      context_.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace asyncrt
