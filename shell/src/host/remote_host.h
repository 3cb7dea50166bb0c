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
#include <vector>

#include "host/host.h"
#include "host/service_target.h"

namespace shell {

// A fresh per-run credential: 32 random bytes as 64 lower-case hex digits.
std::string new_token();

struct Notice {
  std::string title;
  std::string body;
};
// Shows one desktop notice; called on an async-runtime thread.
using Notifier = std::function<void(const Notice&)>;

// The running host as the shell keeps it.
struct Remote {
  std::shared_ptr<relaykit::Host> host;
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
};

}  // namespace shell
