#include "qx-speech/request_threads.h"

#include <thread>

namespace speech {

RequestThreads::RequestThreads(std::chrono::milliseconds idle_limit) : state_(std::make_shared<State>()) {
  state_->idle_limit = idle_limit;
}

void RequestThreads::start(Task task) {
  std::unique_lock guard(state_->lock);
  if (state_->waiting > state_->queue.size()) {
    state_->queue.push_back(std::move(task));
    state_->work_arrived.notify_one();
    return;
  }
  ++state_->threads;
  guard.unlock();
  try {
    std::thread(serve, state_, std::move(task)).detach();
  } catch (...) {
    guard.lock();
    --state_->threads;
    throw;
  }
}

std::size_t RequestThreads::thread_count() const {
  std::lock_guard guard(state_->lock);
  return state_->threads;
}

std::size_t RequestThreads::idle_count() const {
  std::lock_guard guard(state_->lock);
  return state_->waiting - state_->queue.size();
}

void RequestThreads::serve(std::shared_ptr<State> state, Task first) {
  Task task = std::move(first);
  for (;;) {
    task();
    task = nullptr;  // what the request held is released before the wait
    std::unique_lock guard(state->lock);
    ++state->waiting;
    bool arrived = state->work_arrived.wait_for(guard, state->idle_limit, [&] { return !state->queue.empty(); });
    --state->waiting;
    if (!arrived) {
      --state->threads;
      return;
    }
    task = std::move(state->queue.front());
    state->queue.pop_front();
  }
}

}  // namespace speech
