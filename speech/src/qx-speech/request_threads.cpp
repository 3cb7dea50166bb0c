#include "qx-speech/request_threads.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <thread>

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
// Threads busy with short requests beyond which waiting requests are left
// to them as they finish, and how recently a request must have been taken up
// to count as short.
constexpr std::size_t kBusyLimit = 4;
constexpr auto kShort = std::chrono::milliseconds(1);
// How long a request waits for a thread at most before the keeper sends
// threads, whatever the busy threads do.
constexpr auto kHeldUp = std::chrono::milliseconds(2);

}  // namespace

RequestThreads::RequestThreads(std::chrono::milliseconds idle_limit, std::size_t most_waiting)
    : state_(std::make_shared<State>()) {
  state_->idle_limit = idle_limit;
  state_->most_waiting = std::max<std::size_t>(most_waiting, 1);
}

std::expected<void, std::error_code> RequestThreads::start(Task task) {
  State& state = *state_;
  Guard guard(state.lock);
  while (state.waiting.size() >= state.most_waiting) {
    state.starter_waits = true;
    state.room.wait(guard);
  }
  state.waiting.push_back({std::move(task), Clock::now()});
  if (state.on_the_way > 0) return {};  // the thread on its way sends more as needed
  if (busy_with_short_requests(state) >= kBusyLimit) {
    watch(state_);
    return {};
  }
  auto sent = send_threads(state_, 1, guard);
  if (!sent) {
    Task dropped;  // let go of after the lock
    guard.lock();
    // Nothing is on its way for the request just added: it is not run.
    if (state.on_the_way == 0 && !state.waiting.empty()) {
      dropped = std::move(state.waiting.back().task);
      state.waiting.pop_back();
    }
    guard.unlock();
  }
  return sent;
}

std::size_t RequestThreads::threads_needed(const State& state) {
  return state.waiting.size() > state.on_the_way ? state.waiting.size() - state.on_the_way : 0;
}

void RequestThreads::send_for_waiting(const std::shared_ptr<State>& state, std::size_t most, Guard& guard) {
  std::size_t needed = threads_needed(*state);
  if (needed == 0) {
    guard.unlock();
    return;
  }
  std::size_t running = busy_with_short_requests(*state) + state->on_the_way;
  std::size_t allowed = running < kBusyLimit ? kBusyLimit - running : 0;
  std::size_t count = std::min({needed, most, allowed});
  if (count < std::min(needed, most)) watch(state);
  if (count == 0) {
    guard.unlock();
    return;
  }
  (void)send_threads(state, count, guard);
}

std::expected<void, std::error_code> RequestThreads::send_threads(const std::shared_ptr<State>& state,
                                                                  std::size_t count, Guard& guard) {
  std::vector<Worker*> woken;
  std::size_t made = 0;
  for (; count > 0; --count) {
    ++state->on_the_way;
    if (!state->idle.empty()) {
      woken.push_back(state->idle.back());
      state->idle.pop_back();
    } else {
      ++state->threads;
      ++made;
    }
  }
  guard.unlock();
  for (Worker* thread : woken) {
    if (thread->word.exchange(Worker::kWoken, std::memory_order_acq_rel) == Worker::kAsleep) futex_wake(thread->word);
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

void RequestThreads::watch(const std::shared_ptr<State>& state) {
  if (state->keeper_watches) return;
  // Without a keeper the waiting requests are left to the threads that finish.
  state->keeper_watches = common::start_detached_thread("speech-keeper", [state] { keep(state); }).has_value();
}

std::size_t RequestThreads::thread_count() const {
  std::lock_guard guard(state_->lock);
  return state_->threads;
}

std::size_t RequestThreads::idle_count() const {
  std::lock_guard guard(state_->lock);
  return state_->idle.size();
}

std::size_t RequestThreads::busy_with_short_requests(const State& state) {
  auto short_since = Clock::now() - kShort;
  std::size_t count = 0;
  for (Worker* w = state.last_busy; w && count < kBusyLimit && w->busy_since > short_since; w = w->earlier) ++count;
  return count;
}

RequestThreads::Task RequestThreads::take_waiting(State& state, Worker& me) {
  Task task = std::move(state.waiting.front().task);
  state.waiting.pop_front();
  me.busy_since = Clock::now();
  me.earlier = state.last_busy;
  me.later = nullptr;
  (state.last_busy ? state.last_busy->later : state.first_busy) = &me;
  state.last_busy = &me;
  if (state.starter_waits && state.waiting.size() <= state.most_waiting / 2) {
    state.starter_waits = false;
    state.room.notify_all();
  }
  return task;
}

void RequestThreads::done(State& state, Worker& me) {
  (me.earlier ? me.earlier->later : state.first_busy) = me.later;
  (me.later ? me.later->earlier : state.last_busy) = me.earlier;
  me.earlier = me.later = nullptr;
}

bool RequestThreads::wait_idle(State& state, Worker& me) {
  auto deadline = Clock::now() + state.idle_limit;
  std::uint32_t seen = Worker::kAwake;
  if (me.word.compare_exchange_strong(seen, Worker::kAsleep, std::memory_order_acq_rel)) {
    for (;;) {
      auto left = deadline - Clock::now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      futex_wait(me.word, Worker::kAsleep, left);
      if (me.word.load(std::memory_order_acquire) == Worker::kWoken) break;
    }
  }
  seen = Worker::kAsleep;
  if (me.word.compare_exchange_strong(seen, Worker::kAwake, std::memory_order_acq_rel)) {
    // Idle too long, unless it was sent on its way just now.
    std::lock_guard guard(state.lock);
    auto mine = std::find(state.idle.begin(), state.idle.end(), &me);
    if (mine != state.idle.end()) {
      state.idle.erase(mine);
      --state.threads;
      return false;
    }
  }
  while (me.word.load(std::memory_order_acquire) != Worker::kWoken) {
    seen = Worker::kAwake;
    me.word.compare_exchange_strong(seen, Worker::kAsleep, std::memory_order_acq_rel);
    futex_wait(me.word, Worker::kAsleep, std::chrono::seconds(1));
  }
  me.word.store(Worker::kAwake, std::memory_order_relaxed);
  return true;
}

void RequestThreads::serve(std::shared_ptr<State> state) {
  Worker me;
  Guard guard(state->lock);
  for (;;) {
    // Arrived: woken, or new.
    --state->on_the_way;
    Task task;
    if (!state->waiting.empty()) task = take_waiting(*state, me);
    send_for_waiting(state, kFanOut, guard);
    while (task) {
      task();
      task = nullptr;  // what the request held is released before the next one or the wait
      guard.lock();
      done(*state, me);
      if (state->waiting.empty()) break;
      task = take_waiting(*state, me);
      guard.unlock();
    }
    if (!guard.owns_lock()) guard.lock();
    state->idle.push_back(&me);
    guard.unlock();
    if (!wait_idle(*state, me)) return;
    guard.lock();
  }
}

void RequestThreads::keep(std::shared_ptr<State> state) {
  Guard guard(state->lock);
  auto look_at = Clock::time_point::min();
  std::size_t batch = kBusyLimit;
  while (!state->waiting.empty()) {
    look_at = std::max(look_at, state->waiting.front().since + kHeldUp);
    if (Clock::now() < look_at) {
      guard.unlock();
      std::this_thread::sleep_until(look_at);
      guard.lock();
      continue;
    }
    // The oldest request has waited long enough: threads for it and the
    // next ones, twice as many each time while requests still wait so long.
    if (std::size_t needed = threads_needed(*state)) {
      (void)send_threads(state, std::min(needed, batch), guard);
      // No more can be needed at once than may wait: a batch that grew on
      // would wrap round to none and leave the requests waiting for good.
      batch = std::min(batch * 2, state->most_waiting);
      guard.lock();
    }
    look_at = Clock::now() + kHeldUp;
  }
  state->keeper_watches = false;
}

}  // namespace speech
