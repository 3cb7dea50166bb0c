#include "qx-speech/request_threads.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "common/detached_thread.h"

namespace speech {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// Sleeps while `word` holds `expected`, at most `timeout`; returns at once
// when it holds something else, and may return early.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec relative{static_cast<std::time_t>(seconds.count()), static_cast<long>((timeout - seconds).count())};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &relative, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// How many threads one arriving thread sends on at most.
constexpr std::size_t kFanOut = 2;
// Requests not yet taken up by a thread before `start` waits for room.
constexpr std::size_t kMostWaiting = 64;

}  // namespace

RequestThreads::RequestThreads(std::chrono::milliseconds idle_limit) : state_(std::make_shared<State>()) {
  state_->idle_limit = idle_limit;
}

std::expected<void, std::error_code> RequestThreads::start(Task task) {
  std::unique_lock guard(state_->lock);
  while (state_->waiting.size() >= kMostWaiting) {
    state_->starter_waits = true;
    state_->room.wait(guard);
  }
  state_->waiting.push_back(std::move(task));
  if (state_->on_the_way > 0) return {};
  auto sent = send_threads(state_, 1, guard);
  if (!sent) {
    guard.lock();
    // Nothing is on its way for the request just added: it is not run.
    if (state_->on_the_way == 0 && !state_->waiting.empty()) state_->waiting.pop_back();
  }
  return sent;
}

std::expected<void, std::error_code> RequestThreads::send_threads(const std::shared_ptr<State>& state,
                                                                  std::size_t count,
                                                                  std::unique_lock<std::mutex>& guard) {
  std::array<Idle*, kFanOut> woken{};
  std::size_t woken_count = 0;
  std::size_t made = 0;
  for (; count > 0; --count) {
    ++state->on_the_way;
    if (!state->idle.empty()) {
      woken[woken_count++] = state->idle.back();
      state->idle.pop_back();
    } else {
      ++state->threads;
      ++made;
    }
  }
  guard.unlock();
  for (std::size_t i = 0; i < woken_count; ++i) {
    if (woken[i]->word.exchange(Idle::kWoken, std::memory_order_acq_rel) == Idle::kAsleep) futex_wake(woken[i]->word);
  }
  std::expected<void, std::error_code> outcome;
  for (; made > 0; --made) {
    auto started = common::start_detached_thread({}, [state]() mutable { serve(std::move(state)); });
    if (!started) {
      guard.lock();
      --state->threads;
      --state->on_the_way;
      guard.unlock();
      outcome = started;
    }
  }
  return outcome;
}

std::size_t RequestThreads::thread_count() const {
  std::lock_guard guard(state_->lock);
  return state_->threads;
}

std::size_t RequestThreads::idle_count() const {
  std::lock_guard guard(state_->lock);
  return state_->idle.size();
}

RequestThreads::Task RequestThreads::take_waiting(State& state) {
  Task task = std::move(state.waiting.front());
  state.waiting.pop_front();
  if (state.starter_waits && state.waiting.size() <= kMostWaiting / 2) {
    state.starter_waits = false;
    state.room.notify_all();
  }
  return task;
}

RequestThreads::Task RequestThreads::arrive(const std::shared_ptr<State>& state, std::unique_lock<std::mutex>& guard) {
  --state->on_the_way;
  Task task;
  if (!state->waiting.empty()) task = take_waiting(*state);
  std::size_t needed = state->waiting.size() > state->on_the_way ? state->waiting.size() - state->on_the_way : 0;
  if (needed > 0) (void)send_threads(state, std::min(needed, kFanOut), guard);
  return task;
}

bool RequestThreads::wait_idle(State& state, Idle& me) {
  auto deadline = std::chrono::steady_clock::now() + state.idle_limit;
  std::uint32_t seen = Idle::kAwake;
  if (me.word.compare_exchange_strong(seen, Idle::kAsleep, std::memory_order_acq_rel)) {
    for (;;) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      futex_wait(me.word, Idle::kAsleep, left);
      if (me.word.load(std::memory_order_acquire) == Idle::kWoken) break;
    }
  }
  seen = Idle::kAsleep;
  if (me.word.compare_exchange_strong(seen, Idle::kAwake, std::memory_order_acq_rel)) {
    // Idle too long, unless it was sent on its way just now.
    std::lock_guard guard(state.lock);
    auto mine = std::find(state.idle.begin(), state.idle.end(), &me);
    if (mine != state.idle.end()) {
      state.idle.erase(mine);
      --state.threads;
      return false;
    }
  }
  while (me.word.load(std::memory_order_acquire) != Idle::kWoken) {
    seen = Idle::kAwake;
    me.word.compare_exchange_strong(seen, Idle::kAsleep, std::memory_order_acq_rel);
    futex_wait(me.word, Idle::kAsleep, std::chrono::seconds(1));
  }
  me.word.store(Idle::kAwake, std::memory_order_relaxed);
  return true;
}

void RequestThreads::serve(std::shared_ptr<State> state) {
  Idle me;
  std::unique_lock guard(state->lock);
  for (;;) {
    Task task = arrive(state, guard);
    for (;;) {
      if (guard.owns_lock()) guard.unlock();
      if (task) {
        task();
        task = nullptr;  // what the request held is released before the wait
      }
      guard.lock();
      if (state->waiting.empty()) break;
      // A request still waits for the thread on its way: this one is here first.
      task = take_waiting(*state);
    }
    state->idle.push_back(&me);
    guard.unlock();
    if (!wait_idle(*state, me)) return;
    guard.lock();
  }
}

}  // namespace speech
