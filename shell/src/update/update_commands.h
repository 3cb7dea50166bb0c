// The three update commands the main window's pages call: update_status,
// update_check and update_install. They take no page arguments.
#pragma once

#include "webview/app.h"

namespace shell {

// Answers one of the update commands (now, or later for update_check) and
// returns true; false leaves the call to the layer's refusal of unknown
// commands.
bool invoke_update_command(webview::App& app, webview::Invoke& call);

}  // namespace shell
