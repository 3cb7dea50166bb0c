// The three update commands of the pages: update_status, update_check and
// update_install.
#pragma once

#include "webview/app.h"

namespace shell {

// True when the call was one of the update commands (it is then answered,
// at once or when its check ends).
bool invoke_update_command(webview::App& app, webview::Invoke& call);

}  // namespace shell
