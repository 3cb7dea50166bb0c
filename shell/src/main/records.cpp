// The remote-state slots.
#include "main/records.h"

namespace shell {

// Guards each shared handle with a mutex of its own: a getter returns a copy that keeps the object
// alive after the lock is released, or null before the matching setter has run.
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
