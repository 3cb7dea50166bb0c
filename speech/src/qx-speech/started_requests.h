// The requests the main loop has handed to their threads, counted against
// those whose thread has entered them in the table of running requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace speech {

// A request thread reads its own line when the loop need not look inside it;
// the loop waits here before an abort, so that the abort finds every request
// sent before it, and before it ends, so that no line sent before the end
// goes unread. Shared by the main loop, which starts requests and waits, and
// the request threads, each of which counts its request entered once.
class StartedRequests {
 public:
  // The main loop, before it hands a request to its thread.
  void started() { started_.fetch_add(1, std::memory_order_relaxed); }
  // A request thread, once its request is in the table of running requests
  // or has been answered without entering it.
  void entered();
  // The main loop: returns once every request started so far has entered.
  void wait_all_entered();

 private:
  bool all_entered() const { return entered_.load() == started_.load(std::memory_order_relaxed); }

  std::atomic<std::uint64_t> started_{0};  // written by the main loop only
  std::atomic<std::uint64_t> entered_{0};
  std::atomic<bool> waiting_{false};  // the main loop waits on all_entered_
  std::mutex lock_;                   // for all_entered_ alone; no other lock is taken with it
  std::condition_variable all_entered_;
};

// One started request's count, given to its thread: counted entered when
// `enter` is called or, on every other path, when it is dropped.
class EntryTicket {
 public:
  explicit EntryTicket(std::shared_ptr<StartedRequests> requests) : requests_(std::move(requests)) {}
  EntryTicket(EntryTicket&&) noexcept = default;
  EntryTicket& operator=(EntryTicket&&) = delete;
  EntryTicket(const EntryTicket&) = delete;
  ~EntryTicket() { enter(); }

  void enter() {
    if (auto requests = std::move(requests_)) requests->entered();
  }

 private:
  std::shared_ptr<StartedRequests> requests_;
};

}  // namespace speech
