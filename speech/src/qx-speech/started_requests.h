// The requests the main loop has handed to their threads, counted against
// those whose thread has entered them in the table of running requests.
#pragma once

#include <atomic>
#include <cstdint>

namespace speech {

// A request thread reads its own line when the loop need not look inside it;
// the loop waits here before an abort, so that the abort finds every request
// sent before it, and before it ends, so that no line sent before the end
// goes unread. Owned by the main loop, which alone starts requests and waits;
// each request thread counts its request entered once and touches it no more.
class StartedRequests {
 public:
  // The main loop, before it hands a request to its thread.
  void started() { ++started_; }
  // A request thread, once its request is in the table of running requests
  // or has been answered without entering it.
  void entered() { entered_.fetch_add(1, std::memory_order_release); }
  // The main loop: returns once every request started so far has entered.
  // Threads enter within microseconds of their start, so it polls.
  void wait_all_entered() const;

 private:
  std::uint64_t started_ = 0;  // the main loop's alone
  alignas(64) std::atomic<std::uint64_t> entered_{0};
};

// One started request's count, given to its thread: counted entered when
// `enter` is called or, on every other path, when it is dropped.
class EntryTicket {
 public:
  explicit EntryTicket(StartedRequests* requests) : requests_(requests) {}
  EntryTicket(EntryTicket&& other) noexcept : requests_(other.requests_) { other.requests_ = nullptr; }
  EntryTicket& operator=(EntryTicket&&) = delete;
  EntryTicket(const EntryTicket&) = delete;
  ~EntryTicket() { enter(); }

  void enter() {
    if (requests_) requests_->entered();
    requests_ = nullptr;
  }

 private:
  StartedRequests* requests_;
};

}  // namespace speech
