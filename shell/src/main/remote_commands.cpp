// The remote-screens commands.
#include "main/remote_commands.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "asyncrt/timer.h"
#include "host/records.h"
#include "host/remote_status.h"
#include "host/revoke.h"
#include "windows/team_windows.h"

namespace shell {

// Answers the page's remote-screens commands from the running host. run_remote_command first asks
// running_remote for the host, so a command is refused until one is stored, and then picks the
// body by name. Status, switch, revoke and log are answered before it returns, while wait
// subscribes to the change counter and is answered from a spawned task.
std::expected<std::shared_ptr<Remote>, std::string> running_remote(const RemoteState& state) {
  auto remote = state.remote();
  if (!remote) return std::unexpected(std::string(kStillStarting));
  return remote;
}

std::string remote_status_json(Remote& remote) {
  return serialize_remote_status(build_remote_status(remote.ticket.account.get(), *remote.host));
}

namespace {

// Switches remote access only once the switch is saved: on a failed save the
// host keeps its previous state. Then stops the relay connection (off) or
// lets it run again (on).
bool set_host_enabled_saved(relaykit::Host& host, bool on) {
  // The stored flag is the inverse of the switch: on = true writes disabled = false. The old value
  // is kept for the rollback.
  bool was_disabled = host.with_state([on](relaykit::HostState& state) { return std::exchange(state.disabled, !on); });
  if (!relaykit::save_host_state(host)) {
    // Restores the old value rather than the opposite of the new one: if access was already on, a
    // failed save of "on" must leave it on.
    host.with_state([was_disabled](relaykit::HostState& state) { state.disabled = was_disabled; });
    return false;
  }
  if (!on) {
    relaykit::stop_host(host);
    return true;
  }
  // Cleared before the notify, so that whoever it wakes finds the flag already down.
  host.with_link([](relaykit::RelayLink& link) { link.stopping = false; });
  host.wake->notify_one();
  return true;
}

}  // namespace

std::expected<std::string, std::string> remote_set_enabled_json(Remote& remote, bool on) {
  if (!set_host_enabled_saved(*remote.host, on)) return std::unexpected(std::string(kSettingNotSaved));
  if (on) remote.host->wake->notify_one();
  return remote_status_json(remote);
}

bool remote_revoke(Remote& remote, const std::string& screen) {
  return relaykit::revoke_screen(*remote.host, screen, std::nullopt);
}

std::string remote_log_json(Remote& remote, std::optional<std::uint64_t> limit) {
  // No limit gives 100 entries, 0 gives 1 and 5000 gives 1000.
  auto wanted = std::clamp<std::uint64_t>(limit.value_or(100), 1, 1000);
  std::string out = "[";
  bool first = true;
  for (const auto& entry : relaykit::recent_log_entries(*remote.host, wanted)) {
    // The comma goes before each entry but the first, so an empty log gives "[]".
    if (!first) out += ',';
    first = false;
    relaykit::serialize_log_entry(entry, out);
  }
  out += ']';
  return out;
}

asyncrt::Task<std::uint64_t> wait_for_change(asyncrt::WatchReceiver<std::uint64_t> changes, std::uint64_t seen,
                                             std::chrono::steady_clock::duration limit) {
  // Fixed once, so wake-ups that leave the value unchanged do not lengthen the wait.
  auto deadline = asyncrt::Clock::now() + limit;
  // A counter that already differs from seen skips the loop and is returned without sleeping.
  while (changes.borrow() == seen) {
    auto now = asyncrt::Clock::now();
    if (now >= deadline) break;
    if (!co_await asyncrt::with_timeout(changes.wait_ready(), deadline - now)) break;
    // Ready without a new version: the publisher is gone.
    if (!changes.has_changed()) break;
    (void)changes.borrow_and_update();
  }
  // Read afresh, so the result may be several changes ahead; after a timeout it normally still
  // equals seen.
  co_return changes.borrow();
}

void run_remote_command(webview::App& app, webview::Invoke& call, const RemoteCommand& command) {
  auto remote = running_remote(app.state<RemoteState>());
  if (!remote) return call.reject(remote.error());
  switch (command.name) {
    case RemoteCommand::Name::Status:
      return call.resolve_json_text(remote_status_json(**remote));
    case RemoteCommand::Name::SetEnabled: {
      auto status = remote_set_enabled_json(**remote, command.on);
      if (!status) return call.reject(status.error());
      return call.resolve_json_text(std::move(*status));
    }
    case RemoteCommand::Name::Revoke:
      return call.resolve(remote_revoke(**remote, command.screen));
    case RemoteCommand::Name::Log:
      return call.resolve_json_text(remote_log_json(**remote, command.limit));
    case RemoteCommand::Name::Wait: {
      // Its own subscription; the task keeps neither the host nor the counter alive.
      auto changes = (*remote)->changes->subscribe();
      // The lambda captures nothing on purpose: its parameters are kept in the coroutine's frame,
      // while captures would live in the temporary lambda and be gone once this statement ends.
      app.runtime().spawn([](asyncrt::WatchReceiver<std::uint64_t> changes, std::uint64_t seen,
                             webview::Invoke call) -> asyncrt::Task<void> {
        call.resolve(co_await wait_for_change(std::move(changes), seen, kRemoteWaitLimit));
      }(std::move(changes), command.seen, call));
      return;
    }
  }
}

}  // namespace shell
