// The shell's shared records for the local service and the remote-screens
// host. Registered with the application at start; read from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/remote_host.h"

namespace shell {

// The local service's child process with the write end of its standard
// input. Closing that pipe asks the service to stop.
class ServiceChild {
 public:
  ServiceChild(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  ServiceChild(ServiceChild&& other) noexcept;
  ServiceChild& operator=(ServiceChild&& other) noexcept;
  ~ServiceChild();

  pid_t pid() const { return pid_; }
  void close_stdin();
  // SIGKILL, then wait until reaped; errors are ignored.
  void kill_and_reap();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

// One lock around the optional service child: filled at the ready line,
// emptied by the exit handler.
struct Sidecar {
  std::mutex lock;
  std::optional<ServiceChild> child;
};

// The two per-run tokens and, set once each by the start-up thread, the
// service target and the running host. Each slot has its own lock, held only
// to copy or replace the shared handle.
class RemoteState {
 public:
  RemoteState(std::string remote_token, std::string shell_token)
      : remote_token(std::move(remote_token)), shell_token(std::move(shell_token)) {}

  const std::string remote_token;
  const std::string shell_token;

  std::shared_ptr<const ServiceTarget> target() const;
  void set_target(std::shared_ptr<const ServiceTarget> target);
  std::shared_ptr<Remote> remote() const;
  void set_remote(std::shared_ptr<Remote> remote);

 private:
  mutable std::mutex target_lock_;  // guards target_
  std::shared_ptr<const ServiceTarget> target_;
  mutable std::mutex remote_lock_;  // guards remote_
  std::shared_ptr<Remote> remote_;
};

}  // namespace shell
