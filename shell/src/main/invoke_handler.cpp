// App commands. The commands themselves come with the remote-screens,
// update and team-window parts of the shell.
#include "main/invoke_handler.h"

namespace shell {

bool invoke_handler(webview::App&, webview::Invoke&) { return false; }

}  // namespace shell
