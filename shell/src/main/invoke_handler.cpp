// App commands. The commands themselves come with the remote-screens,
// update and team-window parts of the shell.
#include "main/invoke_handler.h"

#include "update/update_commands.h"

namespace shell {

bool invoke_handler(webview::App& app, webview::Invoke& call) { return invoke_update_command(app, call); }

}  // namespace shell
