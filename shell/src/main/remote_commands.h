// The five remote-screens commands behind one entry. Their page arguments
// are taken (and refused) by the dispatcher before the host is looked up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "asyncrt/runtime.h"
#include "host/remote_host.h"
#include "main/records.h"
#include "webview/app.h"

namespace shell {

inline constexpr std::string_view kSettingNotSaved = "The setting could not be saved.";
inline constexpr std::chrono::seconds kRemoteWaitLimit{25};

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

// The command bodies over the running host; JSON text or the refusal.
std::string remote_status_json(Remote& remote);
std::expected<std::string, std::string> remote_set_enabled_json(Remote& remote, bool on);
bool remote_revoke(Remote& remote, const std::string& screen);
std::string remote_log_json(Remote& remote, std::optional<std::uint64_t> limit);
// The counter's value once it differs from `seen`, its publisher is gone or
// `limit` has passed. Sleeps on the counter's change notification.
asyncrt::Task<std::uint64_t> wait_for_change(asyncrt::WatchReceiver<std::uint64_t> changes, std::uint64_t seen,
                                             std::chrono::steady_clock::duration limit);

// Runs the command and answers the call (now, or later for remote_wait).
void run_remote_command(webview::App& app, webview::Invoke& call, const RemoteCommand& command);

}  // namespace shell
