// The app-command dispatcher: matches the command's name, takes its page
// arguments in order and runs its body. The first argument that cannot be
// taken refuses the call before the body runs.
#include "main/invoke_handler.h"

#include <functional>
#include <map>

#include "main/remote_commands.h"
#include "update/update_commands.h"
#include "webview/command_args.h"
#include "windows/team_windows.h"

namespace shell {
namespace {

using Command = std::function<bool(webview::App&, webview::Invoke&)>;
using webview::CommandArgs;

// Refuses the call; the command counts as handled.
bool refuse(const webview::Invoke& call, const std::string& text) {
  call.reject(text);
  // True means "answered", not "succeeded". False would make invoke_handler report the command as
  // unknown after it has already been rejected.
  return true;
}

// Turns a result into the call's one answer: the error text rejects it and a value resolves it. A
// void result has nothing to dereference, so the page receives null.
template <class T>
void answer(const webview::Invoke& call, const std::expected<T, std::string>& result) {
  if (!result) return call.reject(result.error());
  if constexpr (std::is_void_v<T>)
    call.resolve(nullptr);
  else
    call.resolve(*result);
}

// Takes the remote command's arguments, then hands it over.
Command remote(RemoteCommand::Name name) {
  // Only the name is captured. Everything else is built anew for each call, so calls share no
  // state through this closure.
  return [name](webview::App& app, webview::Invoke& call) {
    CommandArgs args(call);
    RemoteCommand command{.name = name};
    // Empty means that the arguments were taken; the check after the switch relies on argument
    // errors having some text.
    std::string error;
    switch (name) {
      case RemoteCommand::Name::SetEnabled:
        if (auto on = args.boolean("on"))
          command.on = *on;
        else
          error = on.error();
        break;
      case RemoteCommand::Name::Revoke:
        if (auto screen = args.string("screen"))
          command.screen = *screen;
        else
          error = screen.error();
        break;
      case RemoteCommand::Name::Log:
        if (auto limit = args.optional_u64("limit"))
          command.limit = *limit;
        else
          error = limit.error();
        break;
      case RemoteCommand::Name::Wait:
        if (auto seen = args.u64("seen"))
          command.seen = *seen;
        else
          error = seen.error();
        break;
      // Takes no arguments. It is listed, and there is no default, so that a compiler can warn
      // when a new name lacks a case.
      case RemoteCommand::Name::Status:
        break;
    }
    if (!error.empty()) return refuse(call, error);
    // The call goes along with the command, because some answers come later; returning true here
    // says only that the command was taken over.
    run_remote_command(app, call, command);
    return true;
  };
}

// The calling window comes first; a call whose window is gone is refused.
std::expected<webview::Window, std::string> calling_window(webview::App& app, const webview::Invoke& call) {
  // Looked up by label on each call, since the window may have closed after its page sent the
  // request.
  auto window = app.get_window(call.window_label());
  if (!window) return std::unexpected("the calling window is gone");
  return *window;
}

// The checks run in a fixed order (window, team, title), and the first that fails supplies the
// only answer; window_shows runs once all have passed.
bool window_shows_command(webview::App& app, webview::Invoke& call) {
  auto caller = calling_window(app, call);
  if (!caller) return refuse(call, caller.error());
  CommandArgs args(call);
  auto team = args.string("team");
  if (!team) return refuse(call, team.error());
  auto title = args.string("title");
  if (!title) return refuse(call, title.error());
  answer(call, window_shows(*caller, *team, *title));
  return true;
}

bool window_focus_team_command(webview::App& app, webview::Invoke& call) {
  auto caller = calling_window(app, call);
  if (!caller) return refuse(call, caller.error());
  auto team = CommandArgs(call).string("team");
  if (!team) return refuse(call, team.error());
  // There is no error to pass on here, so the returned value goes straight to the page.
  call.resolve(window_focus_team(*caller, *team));
  return true;
}

// Works on the application and not on the calling window, so it is not refused when that window is
// gone.
bool window_open_command(webview::App& app, webview::Invoke& call) {
  CommandArgs args(call);
  auto team = args.string("team");
  if (!team) return refuse(call, team.error());
  auto title = args.string("title");
  if (!title) return refuse(call, title.error());
  answer(call, window_open(app, *team, *title));
  return true;
}

const std::map<std::string, Command>& commands() {
  using Name = RemoteCommand::Name;
  // Built on the first call, and C++ makes that initialisation safe across threads. The update
  // commands share one function, which receives the call and can tell them apart by its command
  // name.
  static const std::map<std::string, Command> table = {
      {"remote_status", remote(Name::Status)}, {"remote_set_enabled", remote(Name::SetEnabled)},
      {"remote_revoke", remote(Name::Revoke)}, {"remote_log", remote(Name::Log)},
      {"remote_wait", remote(Name::Wait)},     {"update_status", invoke_update_command},
      {"update_check", invoke_update_command}, {"update_install", invoke_update_command},
      {"window_shows", window_shows_command},  {"window_focus_team", window_focus_team_command},
      {"window_open", window_open_command},
  };
  return table;
}

}  // namespace

bool invoke_handler(webview::App& app, webview::Invoke& call) {
  auto found = commands().find(call.command());
  // Names must match exactly. An unknown one is left unanswered here, so that the caller can
  // refuse it.
  if (found == commands().end()) return false;
  return found->second(app, call);
}

}  // namespace shell
