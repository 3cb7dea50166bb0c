// The update commands' entry; their bodies come with the update check and
// install.
#include "update/update_commands.h"

namespace shell {

bool invoke_update_command(webview::App&, webview::Invoke&) { return false; }

}  // namespace shell
