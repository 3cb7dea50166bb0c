// The remote-screens commands. Until their bodies are built on the host,
// each answers as while the shell is still starting.
#include "main/remote_commands.h"

#include "windows/team_windows.h"

namespace shell {

std::expected<std::shared_ptr<Remote>, std::string> running_remote(const RemoteState& state) {
  auto remote = state.remote();
  if (!remote) return std::unexpected(std::string(kStillStarting));
  return remote;
}

void run_remote_command(webview::App&, webview::Invoke& call, const RemoteCommand&) {
  call.reject(std::string(kStillStarting));
}

}  // namespace shell
