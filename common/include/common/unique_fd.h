// The one owner of a file descriptor: closed when dropped.
#pragma once

#include <string_view>
#include <system_error>
#include <utility>

namespace common {

// An owned file descriptor, closed when dropped or reset. Not shared between
// threads without a lock of the owner's.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, going on after short writes and EINTR;
// the first other failure is returned.
std::error_code write_all(int fd, std::string_view bytes);

}  // namespace common
