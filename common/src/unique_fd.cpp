/*
 * Closes and hands over an owned file descriptor, and writes whole buffers despite short or
 * interrupted writes.
 */
#include "common/unique_fd.h"

#include <unistd.h>

#include <cerrno>

#include "common/last_error.h"

namespace common {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number makes a second reset harmless; it may already belong to another open
  // file.
  fd_ = -1;
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace common
