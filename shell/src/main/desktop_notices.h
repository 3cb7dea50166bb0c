// The remote-screens host's notices on the desktop, shown through the
// web-view layer's notification plug-in.
#pragma once

#include "host/remote_host.h"
#include "webview/app.h"

namespace shell {

// The notice as the desktop gets it: title and body without control
// characters or line breaks (a tablet names itself).
Notice desktop_notice(const Notice& notice);

// Shows one notice and returns at once. Only a refusal of the plug-in at once
// is reported, as one line on standard error; whether the desktop showed the
// notice is not learned. Any thread.
void notify_desktop(const webview::App& app, const Notice& notice);

// The Notifier the shell hands the host: it holds a clone of the application
// handle and may be called from any thread, any number of times.
Notifier desktop_notifier(webview::App app);

}  // namespace shell
