// The dispatcher of the app commands the local service's pages call.
#pragma once

#include "webview/app.h"

namespace shell {

// True when the call is one of the app commands and was answered (now or
// later); false leaves it to the layer's refusal of unknown commands.
bool invoke_handler(webview::App& app, webview::Invoke& call);

}  // namespace shell
