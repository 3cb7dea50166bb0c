#include "qx-speech/output.h"

#include <cerrno>

namespace speech {

namespace {

// Deferred lines are written once this much has gathered.
constexpr std::size_t kDeferLimit = 64 * 1024;

std::string line_of(const common::json::Value& value) {
  std::string line = common::json::write(value);
  line.push_back('\n');
  return line;
}

}  // namespace

void Output::send_line(const common::json::Value& value) {
  std::string line = line_of(value);
  std::lock_guard guard(lock_);
  if (closed_) return;
  if (pending_.empty()) {
    write_all(line);
    return;
  }
  pending_ += line;
  write_all(pending_);
  pending_.clear();
}

void Output::send_line_deferred(const common::json::Value& value) {
  std::string line = line_of(value);
  std::lock_guard guard(lock_);
  if (closed_) return;
  pending_ += line;
  if (pending_.size() >= kDeferLimit) {
    write_all(pending_);
    pending_.clear();
  }
}

void Output::flush() {
  std::lock_guard guard(lock_);
  if (pending_.empty()) return;
  write_all(pending_);
  pending_.clear();
}

void Output::close() {
  std::lock_guard guard(lock_);
  write_all(pending_);
  pending_.clear();
  closed_ = true;
}

void Output::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace speech
