// The five remote-screens commands behind one entry. Their page arguments
// are taken (and refused) by the dispatcher before the host is looked up.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "host/remote_host.h"
#include "main/records.h"
#include "webview/app.h"

namespace shell {

// One remote command with its page arguments already taken.
struct RemoteCommand {
  enum class Name { Status, SetEnabled, Revoke, Log, Wait };
  Name name = Name::Status;
  bool on = false;                     // remote_set_enabled
  std::string screen;                  // remote_revoke
  std::optional<std::uint64_t> limit;  // remote_log; none for a missing key or null
  std::uint64_t seen = 0;              // remote_wait
};

// The running host, or "Lumareth is still starting." while none is stored.
std::expected<std::shared_ptr<Remote>, std::string> running_remote(const RemoteState& state);

// Runs the command and answers the call (now, or later for remote_wait).
void run_remote_command(webview::App& app, webview::Invoke& call, const RemoteCommand& command);

}  // namespace shell
