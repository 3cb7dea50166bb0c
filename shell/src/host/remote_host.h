// What the shell uses of the remote-screens host: the per-run tokens, the
// service target it hands the host, the host handle and its start. The host
// itself, with its pairing requests and log entries, is relaykit's; the shell
// and its tests meet it through this header.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asyncrt/runtime.h"
#include "asyncrt/watch.h"
#include "host/host.h"
#include "host/service_target.h"
#include "host/ticket_source.h"

namespace shell {

// A fresh per-run credential: 32 random bytes as 64 lower-case hex digits.
std::string new_token();

struct Notice {
  std::string title;
  std::string body;
};
// Shows one desktop notice; called on an async-runtime thread.
using Notifier = std::function<void(const Notice&)>;

// The host's change counter: one number, raised by one for each host event,
// screen rename and change of the computer's name. Written by the watcher
// tasks, read and waited on by the shell's commands from any thread; the
// channel's own lock guards the value.
using ChangeCounter = asyncrt::WatchSender<std::uint64_t>;

inline std::shared_ptr<ChangeCounter> new_change_counter() {
  return std::make_shared<ChangeCounter>(asyncrt::watch_channel<std::uint64_t>(0).first);
}

inline void raise_changes(ChangeCounter& changes) {
  changes.send_modify([](std::uint64_t& value) { ++value; });
}

// The running host as the shell keeps it.
struct Remote {
  TicketSource ticket;
  std::shared_ptr<relaykit::Host> host;
  std::shared_ptr<ChangeCounter> changes = new_change_counter();
};

// What the shell hands the host's start once the local service is ready.
struct RemoteStart {
  std::string relay;
  std::string data_dir;
  std::string service_url;
  std::string shell_token;
  std::shared_ptr<const ServiceTarget> target;
  std::function<void(const relaykit::PairingRequest&)> on_pairing_request;  // the shell leaves it empty
  Notifier notifier;
  // Changes a test program makes to the host's configuration (shorter limits); the
  // shell leaves it empty.
  std::function<void(relaykit::HostConfig&)> adjust_config;
};

// Starts the host on `executor` (the shared runtime's) from what the shell
// knows once the local service is ready: the ticket source on the service,
// the host's configuration and store under <data_dir>/remote, and the two
// watcher tasks, which hold the host only weakly. The error is the host's own
// start error, unchanged. Does not suspend; call it on a thread of the runtime.
std::expected<std::shared_ptr<Remote>, relaykit::StoreError> start_remote_host(const RemoteStart& start,
                                                                               asyncrt::Executor executor);

// Where the ticket source asks: the service URL cut before its first "?" or
// "#", without trailing "/", followed by "/_shell/ticket".
std::string ticket_url_for(std::string_view service_url);

}  // namespace shell
