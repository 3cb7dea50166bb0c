// The shell's desktop notifier: shows the remote-screens host's notices through
// the desktop's notification service on the session bus.
#pragma once

#include <string>

#include "host/remote_host.h"

namespace shell {

// A Notifier that sends each notice to org.freedesktop.Notifications under
// `app_name`, waiting at most `timeout_ms` for the answer. It may be called on
// any thread (it keeps no state of its own). When the notice cannot be shown it
// writes "paired screens: no notification (REASON): TITLE — BODY" to standard
// error and returns normally.
Notifier desktop_notifier(std::string app_name, int timeout_ms = 5000);

}  // namespace shell
