// A thread-safe FastModel for unit tests: every question waits until the test
// opens the gate (then answers with the current answer) or the question's
// token is cancelled; it counts questions and warm-ups.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <string>

#include "claude/fast_model.h"

namespace speech::testing {

class GatedFastModel : public FastModel {
 public:
  using Answer = std::expected<std::string, AskError>;

  explicit GatedFastModel(Answer answer, bool open = true) : answer_(std::move(answer)), open_(open) {}

  Answer ask(const std::string&, const std::string& message, const CancelTokenPtr& cancel) override {
    std::unique_lock guard(lock_);
    ++questions_;
    last_message_ = message;
    changed_.notify_all();
    while (!open_) {
      if (cancel && cancel->is_cancelled()) return std::unexpected(AskError::cancelled());
      changed_.wait_for(guard, std::chrono::milliseconds(2));
    }
    return answer_;
  }
  void warm(const std::string&) override {
    std::lock_guard guard(lock_);
    ++warmed_;
    changed_.notify_all();
  }

  void open(Answer answer) {
    std::lock_guard guard(lock_);
    answer_ = std::move(answer);
    open_ = true;
    changed_.notify_all();
  }
  void close() {
    std::lock_guard guard(lock_);
    open_ = false;
  }
  int questions() {
    std::lock_guard guard(lock_);
    return questions_;
  }
  std::string last_message() {
    std::lock_guard guard(lock_);
    return last_message_;
  }
  // Waits until at least `n` questions were asked; false after 5 s.
  bool wait_for_questions(int n) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(5), [&] { return questions_ >= n; });
  }
  bool wait_for_warm(int n) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(5), [&] { return warmed_ >= n; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  Answer answer_;
  bool open_;
  int questions_ = 0;
  int warmed_ = 0;
  std::string last_message_;
};

}  // namespace speech::testing
