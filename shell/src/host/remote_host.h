// What the shell uses of the remote-screens host: the per-run tokens, the
// service target it hands the host, the host handle and its start. The host
// itself lives in relaykit; tests and the shell meet it only through this
// header.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/service_target.h"

namespace webview {
class App;
}

namespace shell {

// A fresh per-run credential: 32 random bytes as 64 lower-case hex digits.
std::string new_token();

struct Notice {
  std::string title;
  std::string body;
};
// Shows one desktop notice; called on an async-runtime thread.
using Notifier = std::function<void(const Notice&)>;

struct PairingRequest {
  std::string id, screenId, name, platform, code, fingerprint, fingerprintDigits;
  std::int64_t at = 0;
};

struct LogEntry {
  std::uint64_t id = 0;
  std::string kind, screen, screenName;
  std::int64_t connectedAt = 0;
  std::optional<std::int64_t> disconnectedAt;
  std::optional<std::string> outcome;
  std::optional<nlohmann::json> info;
};

// The running host's handle, shared by reference count. Every operation is
// safe from any thread and never waits on the network.
class Host {
 public:
  virtual ~Host() = default;
  virtual void set_host_enabled(bool on) = 0;
  // Returns at once; harmless on a host that is already stopping.
  virtual void stop_host() = 0;
  virtual bool revoke_screen(const std::string& screen_id) = 0;
  virtual std::vector<LogEntry> recent_log_entries(std::uint64_t limit) = 0;
  // Runs on the pairing dialog's own thread.
  virtual void on_pairing_answer(webview::App& app, const std::string& request_id, bool allow) = 0;
};

// The running host as the shell keeps it.
struct Remote {
  std::shared_ptr<Host> host;
};

// What the shell hands the host's start once the local service is ready.
struct RemoteStart {
  std::string relay;
  std::string data_dir;
  std::string service_url;
  std::string shell_token;
  std::shared_ptr<const ServiceTarget> target;
  std::function<void(const PairingRequest&)> on_pairing_request;  // the shell leaves it empty
  Notifier notifier;
};

}  // namespace shell
