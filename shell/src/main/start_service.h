// The start-up thread: launches the local service, waits for its ready line
// and brings up what depends on it.
#pragma once

#include <string>

#include "main/shell_main.h"
#include "webview/app.h"

namespace shell {

void start_service(webview::App app, webview::Window main_window, std::string remote_token, std::string shell_token,
                   StartRemoteHost start_remote_host);

// Writes the reason of a failed start into the main window (main thread).
void show_start_failure(webview::Window main_window, const std::string& message_json);

}  // namespace shell
