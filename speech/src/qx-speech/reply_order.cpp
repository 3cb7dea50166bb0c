/*
 * Holds back replies until every earlier line has been read. A single mark, the count of lines
 * read without a gap, decides whether a reply may leave; reports ahead of a gap wait in a heap and
 * early replies wait in a map. Moving the mark frees both.
 */
#include "qx-speech/reply_order.h"

#include <algorithm>
#include <functional>

namespace speech {

void ReplyOrder::line_read(std::uint64_t line) {
  std::unique_lock guard(lock_);
  std::uint64_t below = read_below_.load(std::memory_order_relaxed);
  if (line != below) {
    read_ahead_.push_back(line);
    std::push_heap(read_ahead_.begin(), read_ahead_.end(), std::greater<>());
    return;
  }
  for (++below; !read_ahead_.empty() && read_ahead_.front() == below; ++below) {
    std::pop_heap(read_ahead_.begin(), read_ahead_.end(), std::greater<>());
    read_ahead_.pop_back();
  }
  // Held replies are queued before the new mark is published, so that a
  // reply sent on the strength of that mark comes after them.
  bool queued = false;
  for (auto it = held_.begin(); it != held_.end() && it->first <= below; it = held_.erase(it)) {
    out_.enqueue(std::move(it->second));
    queued = true;
  }
  read_below_.store(below, std::memory_order_release);
  if (awaited_ && below >= *awaited_) all_read_.notify_one();
  guard.unlock();
  if (queued) out_.flush();
}

void ReplyOrder::send(std::uint64_t line, std::string text) {
  if (line <= read_below_.load(std::memory_order_acquire)) {
    out_.send_text(std::move(text));
    return;
  }
  std::unique_lock guard(lock_);
  // Checked again under the lock, since the mark may have moved meanwhile; a reply held after that
  // could miss the pass that would have freed it.
  if (line > read_below_.load(std::memory_order_relaxed)) {
    held_.emplace(line, std::move(text));
    return;
  }
  guard.unlock();
  out_.send_text(std::move(text));
}

void ReplyOrder::wait_all_read() {
  std::unique_lock guard(lock_);
  awaited_ = next_;
  all_read_.wait(guard, [&] { return read_below_.load(std::memory_order_relaxed) >= next_; });
  awaited_.reset();
}

}  // namespace speech
