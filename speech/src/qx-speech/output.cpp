/*
 * Gathers lines from many threads in pending_ and lets one thread at a time write them out.
 * Senders append under lock_ and then call drain, which returns at once if another thread is
 * already writing. While held_ is set, lines stay in memory until release, close or the size limit
 * lets them go.
 */
#include "qx-speech/output.h"

#include <cerrno>

namespace speech {

namespace {

// Held lines are written once this much has gathered.
constexpr std::size_t kDeferLimit = 64 * 1024;

std::string line_of(const common::json::Value& value) {
  std::string line = common::json::write(value);
  line.push_back('\n');
  return line;
}

}  // namespace

void Output::send_line(const common::json::Value& value) { send_text(line_of(value)); }

void Output::send_text(std::string_view line) {
  std::unique_lock guard(lock_);
  if (closed_) return;
  pending_ += line;
  if (held_ && pending_.size() < kDeferLimit) return;
  drain(guard);
}

void Output::send_text(std::string&& line) {
  std::unique_lock guard(lock_);
  if (closed_) return;
  add_pending(std::move(line));
  if (held_ && pending_.size() < kDeferLimit) return;
  drain(guard);
}

void Output::enqueue(std::string&& line) {
  std::lock_guard guard(lock_);
  if (!closed_) add_pending(std::move(line));
}

void Output::add_pending(std::string&& line) {
  if (pending_.empty()) {
    // Swapping takes over the caller's buffer without copying the text.
    pending_.swap(line);  // what pending_ held goes with `line`, after the lock
  } else {
    pending_ += line;
  }
}

void Output::flush() {
  std::unique_lock guard(lock_);
  if (held_ && pending_.size() < kDeferLimit) return;
  drain(guard);
}

void Output::hold() {
  std::lock_guard guard(lock_);
  held_ = true;
}

void Output::release() {
  std::unique_lock guard(lock_);
  held_ = false;
  drain(guard);
}

void Output::close() {
  std::unique_lock guard(lock_);
  held_ = false;
  drain(guard);
  // drain may have returned early because another thread is writing, so this waits for that writer
  // to empty pending_ before later lines are refused.
  drained_.wait(guard, [&] { return !writing_; });
  closed_ = true;
}

void Output::drain(std::unique_lock<AdaptiveMutex>& guard) {
  if (writing_) return;  // the thread writing now takes these lines along
  writing_ = true;
  while (!pending_.empty()) {
    std::string batch;
    // Moving the batch out lets other threads append while the lock is free during the write; the
    // loop then picks up what they added.
    batch.swap(pending_);
    guard.unlock();
    write_all(batch);
    guard.lock();
  }
  writing_ = false;
  drained_.notify_all();
}

void Output::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write may accept only part of the bytes, so the rest is tried again.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace speech
