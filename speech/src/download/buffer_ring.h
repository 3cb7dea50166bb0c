// A few fixed buffers that one thread fills in order and hands to the stages
// that take each of them in that order, every stage on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace speech {

// The filling thread owns the ring; a stage sees each buffer once, after
// the filling thread handed it over and before the buffer is filled again,
// which happens only once every stage is done with it. So the bytes are held
// once, however many stages read them, and memory stays at the buffers'
// size. Where a stage's thread cannot be started, every stage runs on the
// filling thread when a buffer is handed over.
class BufferRing {
 public:
  // Takes one handed-over buffer; false stops the ring (a stage that failed
  // keeps its reason).
  using Stage = std::function<bool(std::span<const char>)>;

  BufferRing(std::size_t buffers, std::size_t buffer_size, std::vector<Stage> stages);
  ~BufferRing();  // stops the ring: what is not yet taken is dropped
  BufferRing(const BufferRing&) = delete;
  BufferRing& operator=(const BufferRing&) = delete;

  // The buffer to fill next, once every stage is done with it; empty once
  // the ring is stopped.
  std::span<char> next_buffer();
  // The first `length` bytes of the buffer go to the stages.
  void hand_over(std::size_t length);
  // Waits until every stage has taken every buffer handed over, then ends
  // the stages' threads: false when the ring was stopped first.
  bool finish();
  // Ends every stage at once, whatever it has not yet taken; wakes a
  // thread waiting in `next_buffer`. Safe from any thread.
  void stop();

 private:
  void run_stage(std::size_t stage);
  std::span<char> buffer(std::uint64_t index) const;
  void join();

  const std::vector<Stage> stages_;
  const std::size_t buffer_size_;
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::vector<std::size_t> lengths_;  // written before a hand-over, read by the stages after it

  std::mutex lock_;                 // guards handed_, taken_, closed_ and stopped_; never held while a stage runs
  std::condition_variable room_;    // a buffer became free, or the ring stopped
  std::condition_variable filled_;  // a buffer was handed over, or the ring closed or stopped
  std::uint64_t handed_ = 0;
  std::vector<std::uint64_t> taken_;  // per stage
  bool closed_ = false, stopped_ = false;

  std::vector<std::thread> threads_;  // one per stage, or none
};

}  // namespace speech
