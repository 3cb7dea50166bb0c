#include "qx-speech/request_threads.h"

#include <algorithm>

#include "common/detached_thread.h"

namespace speech {

RequestThreads::RequestThreads(std::chrono::milliseconds idle_limit) : state_(std::make_shared<State>()) {
  state_->idle_limit = idle_limit;
}

std::expected<void, std::error_code> RequestThreads::start(Task task) {
  std::unique_lock guard(state_->lock);
  if (!state_->idle.empty()) {
    Idle* thread = state_->idle.back();
    state_->idle.pop_back();
    guard.unlock();
    thread->task = std::move(task);
    thread->handed.release();
    return {};
  }
  ++state_->threads;
  guard.unlock();
  auto started = common::start_detached_thread(
      {}, [state = state_, task = std::move(task)]() mutable { serve(std::move(state), std::move(task)); });
  if (!started) {
    guard.lock();
    --state_->threads;
  }
  return started;
}

std::size_t RequestThreads::thread_count() const {
  std::lock_guard guard(state_->lock);
  return state_->threads;
}

std::size_t RequestThreads::idle_count() const {
  std::lock_guard guard(state_->lock);
  return state_->idle.size();
}

RequestThreads::Task RequestThreads::next_task(State& state, Idle& me) {
  {
    std::lock_guard guard(state.lock);
    state.idle.push_back(&me);
  }
  if (!me.handed.try_acquire_for(state.idle_limit)) {
    {
      std::lock_guard guard(state.lock);
      auto mine = std::find(state.idle.begin(), state.idle.end(), &me);
      if (mine != state.idle.end()) {
        state.idle.erase(mine);
        --state.threads;
        return nullptr;
      }
    }
    // Taken off the list just now: its task is on the way.
    me.handed.acquire();
  }
  return std::move(me.task);
}

void RequestThreads::serve(std::shared_ptr<State> state, Task first) {
  Idle me;
  for (Task task = std::move(first); task; task = next_task(*state, me)) {
    task();
    task = nullptr;  // what the request held is released before the wait
  }
}

}  // namespace speech
