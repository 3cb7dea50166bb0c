// Worker threads and task spawning of the shared runtime.
#include "asyncrt/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "asyncrt/lane.h"

namespace asyncrt {

namespace {

// True on a worker or lane thread, which sets its own copy before calling run(); false on any
// other thread.
thread_local bool t_on_runtime_thread = false;

// The lane of one execution context: an io_context run by one thread until the lane
// stops. Stopping joins the thread and destroys the context, and with it the tasks still
// suspended there, while the owning context still stands.
class LaneService : public boost::asio::execution_context::service {
 public:
  using key_type = LaneService;
  inline static boost::asio::execution_context::id id;

  // Members are initialised in declaration order, so the thread starts last and finds the context
  // and its work guard ready. Without the guard, run() would return at once for lack of work.
  explicit LaneService(boost::asio::execution_context& owner)
      : service(owner),
        context_(std::make_unique<boost::asio::io_context>(1)),
        work_(boost::asio::make_work_guard(*context_)),
        thread_([context = context_.get()] {
          t_on_runtime_thread = true;
          context->run();
        }) {}

  ~LaneService() override { stop(); }

  Executor executor() {
    std::lock_guard lock(mutex_);
    return context_ ? Executor(context_->get_executor()) : Executor();
  }

  // The lock is released before the join, because a task on the lane that calls executor() would
  // otherwise block the thread being joined. The context is destroyed with the local variable,
  // outside the lock, since destroying suspended tasks may run code that takes it again. A later
  // call finds context_ null and returns.
  void stop() {
    std::unique_ptr<boost::asio::io_context> context;
    {
      std::lock_guard lock(mutex_);
      if (!context_) return;
      work_.reset();
      context_->stop();
    }
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lock(mutex_);
      context = std::move(context_);
    }
  }

 private:
  void shutdown() override { stop(); }

  std::mutex mutex_;  // guards context_ and work_ against a stop on another thread
  std::unique_ptr<boost::asio::io_context> context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace

// The first call for a context creates its lane and starts the thread; later calls share that
// lane, and get an empty executor once it has stopped.
Executor lane_executor(const Executor& executor) {
  auto& owner = boost::asio::query(executor, boost::asio::execution::context);
  return boost::asio::use_service<LaneService>(owner).executor();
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

// Each task gets a strand of its own, so its steps never overlap although several workers run the
// context.
void spawn(const Executor& executor, Task<void> task) {
  boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(task), [](std::exception_ptr error) {
    if (error) detail::report_task_failure(error);
  });
}

Runtime::Runtime(std::size_t threads) : work_(boost::asio::make_work_guard(context_)) {
  // hardware_concurrency() may return 0 when the count is unknown; 0 or 1 gives two workers, 8
  // gives eight.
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
  // use_service would create a lane, thread included, just to stop it, hence the check first.
  if (boost::asio::has_service<LaneService>(context_)) boost::asio::use_service<LaneService>(context_).stop();
}

}  // namespace asyncrt
