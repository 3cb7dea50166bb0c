// The shell's shared records for the local service and the remote-screens
// host. Registered with the application at start; read from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/child_process.h"
#include "host/remote_host.h"

namespace shell {

// How long the service gets to end after its input closes before it is killed.
constexpr auto kServiceGrace = std::chrono::milliseconds(800);

// One lock around the optional service child: filled at the ready line,
// emptied by the exit handler.
// Once the service is ready the child keeps only the write end of its
// standard input; closing it asks the service to stop.
struct Sidecar {
  std::mutex lock;  // guards child
  std::optional<common::ChildProcess> child;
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
