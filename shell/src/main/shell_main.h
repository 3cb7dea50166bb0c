// The shell's entry, its setup step, its exit path and its answer to a second
// start.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "asyncrt/runtime.h"
#include "host/remote_host.h"
#include "webview/app.h"

namespace shell {

// Starts the remote-screens host; runs on the shared runtime, whose executor
// it gets for the host's tasks, while the start-up thread waits for it.
using StartRemoteHost =
    std::function<std::expected<std::shared_ptr<Remote>, relaykit::StoreError>(const RemoteStart&, asyncrt::Executor)>;

// What a program that embeds the shell may add; the lumareth program passes
// none. Test programs use it to watch run events and to use fake devices.
struct ShellHooks {
  std::function<void(webview::App&, const webview::RunEvent&)> on_event;
  bool mock_capture_devices = false;
  StartRemoteHost start_remote_host;  // empty: the real host (start_remote_host)
  // Changes the generated configuration before the application is built
  // (a test program points the updater at its fake update site).
  std::function<void(webview::ShellContext&)> adjust_context;
};

// The program's entry: builds the application and runs the event loop.
int shell_main(ShellHooks hooks = {});

std::expected<void, std::string> setup_hook(webview::App& app);
void exit_handler(webview::App& app, const webview::RunEvent& event);
void bring_main_forward(webview::App& app, const std::vector<std::string>& args, const std::string& cwd);
// The hook of the shell's own plug-in: every web view may use the microphone.
void enable_media_stream(webview::Window& window);
// Only pages of the local service's loopback origin get the microphone.
bool may_capture_media(const webview::App& app, const std::string& page_url);

}  // namespace shell
