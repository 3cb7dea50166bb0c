// The service child's handle and the remote-state slots.
#include "main/records.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace shell {

ServiceChild::ServiceChild(ServiceChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdin_fd_(std::exchange(other.stdin_fd_, -1)) {}

ServiceChild& ServiceChild::operator=(ServiceChild&& other) noexcept {
  if (this != &other) {
    close_stdin();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
  }
  return *this;
}

ServiceChild::~ServiceChild() { close_stdin(); }

void ServiceChild::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

void ServiceChild::kill_and_reap() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::shared_ptr<const ServiceTarget> RemoteState::target() const {
  std::scoped_lock guard(target_lock_);
  return target_;
}
void RemoteState::set_target(std::shared_ptr<const ServiceTarget> target) {
  std::scoped_lock guard(target_lock_);
  target_ = std::move(target);
}
std::shared_ptr<Remote> RemoteState::remote() const {
  std::scoped_lock guard(remote_lock_);
  return remote_;
}
void RemoteState::set_remote(std::shared_ptr<Remote> remote) {
  std::scoped_lock guard(remote_lock_);
  remote_ = std::move(remote);
}

}  // namespace shell
