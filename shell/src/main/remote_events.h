// The shell's follower of the remote-screens host's events: each pairing
// request becomes a prompt on the main thread.
#pragma once

#include <memory>

#include "asyncrt/broadcast.h"
#include "asyncrt/runtime.h"
#include "host/host.h"
#include "webview/app.h"

namespace shell {

// Runs on the shared async runtime from the host's start until its broadcast
// closes. It never waits for a dialog: a request is handed to the main thread
// and the next event read at once. Events lost to a lag are skipped.
asyncrt::Task<void> forward_remote_events(webview::App app, asyncrt::BroadcastReceiver<relaykit::HostEvent> events,
                                          std::shared_ptr<relaykit::Host> host);

}  // namespace shell
