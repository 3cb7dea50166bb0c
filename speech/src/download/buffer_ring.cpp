/*
 * Passes buffers from one filling thread to the stages by counting, without a queue: handed_
 * counts the buffers handed over, taken_ those each stage has finished, and a count modulo the
 * number of buffers gives the slot. The filling thread repeats next_buffer and hand_over, then
 * calls finish. A stage that returns false stops the ring for everyone.
 */
#include "download/buffer_ring.h"

#include <algorithm>
#include <system_error>

namespace speech {

BufferRing::BufferRing(std::size_t buffers, std::size_t buffer_size, std::vector<Stage> stages)
    : stages_(std::move(stages)),
      buffer_size_(buffer_size),
      buffers_(buffers),
      lengths_(buffers),
      taken_(stages_.size()) {
  // Filled before it is read: no need to zero it first.
  for (auto& b : buffers_) b = std::make_unique_for_overwrite<char[]>(buffer_size);
  // Threads already started must be joined before the list is cleared, since destroying a joinable
  // thread ends the process. The empty list then tells hand_over to run the stages itself.
  try {
    for (std::size_t i = 0; i < stages_.size(); ++i) threads_.emplace_back([this, i] { run_stage(i); });
  } catch (const std::system_error&) {
    // The stages run where buffers are handed over instead.
    stop();
    join();
    threads_.clear();
    std::lock_guard guard(lock_);
    stopped_ = false;
  }
}

BufferRing::~BufferRing() {
  stop();
  join();
}

std::span<char> BufferRing::next_buffer() {
  std::unique_lock guard(lock_);
  // With 3 buffers and handed_ at 5, the slowest stage must have taken 3: 5 - 3 is below 3, while
  // 5 - 2 is not.
  room_.wait(guard,
             [&] { return stopped_ || handed_ - *std::min_element(taken_.begin(), taken_.end()) < buffers_.size(); });
  if (stopped_) return {};
  return buffer(handed_);
}

std::span<char> BufferRing::buffer(std::uint64_t index) const {
  return {buffers_[index % buffers_.size()].get(), buffer_size_};
}

void BufferRing::hand_over(std::size_t length) {
  std::size_t slot = handed_ % buffers_.size();
  // Needs no lock: stages read this slot's length only after handed_ has grown under the lock.
  lengths_[slot] = length;
  if (threads_.empty()) {
    std::span<const char> bytes(buffer(handed_).data(), length);
    bool ok = std::all_of(stages_.begin(), stages_.end(), [&](const Stage& stage) { return stage(bytes); });
    std::lock_guard guard(lock_);
    ++handed_;
    for (auto& t : taken_) t = handed_;
    if (!ok) stopped_ = true;
    return;
  }
  {
    std::lock_guard guard(lock_);
    ++handed_;
  }
  filled_.notify_all();
}

bool BufferRing::finish() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  filled_.notify_all();
  join();
  std::lock_guard guard(lock_);
  return !stopped_;
}

void BufferRing::stop() {
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
  }
  room_.notify_all();
  filled_.notify_all();
}

void BufferRing::run_stage(std::size_t stage) {
  for (;;) {
    std::uint64_t index = 0;
    {
      std::unique_lock guard(lock_);
      filled_.wait(guard, [&] { return stopped_ || closed_ || taken_[stage] < handed_; });
      // A closed ring is still drained until the counts meet; a stopped one is left at once.
      if (stopped_ || taken_[stage] == handed_) return;
      index = taken_[stage];
    }
    bool ok = stages_[stage](std::span<const char>(buffer(index).data(), lengths_[index % buffers_.size()]));
    if (!ok) {
      stop();
      return;
    }
    bool freed = false;
    {
      std::lock_guard guard(lock_);
      std::uint64_t before = *std::min_element(taken_.begin(), taken_.end());
      ++taken_[stage];
      freed = *std::min_element(taken_.begin(), taken_.end()) > before;
    }
    if (freed) room_.notify_one();
  }
}

void BufferRing::join() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

}  // namespace speech
