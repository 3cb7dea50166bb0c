// Bridging a screen's stream to the local service's WebSocket at the same path.
// The bridge carries text only: binary from the screen is dropped, binary from
// the service reaches the screen as text.
#pragma once

#include <memory>
#include <string>

#include "asyncrt/runtime.h"
#include "handler/app_handler.h"
#include "host/service_target.h"

namespace shell {

inline constexpr std::uint16_t kRefusedCode = 4400;
inline constexpr std::uint16_t kServiceDownCode = 4502;

// Checks the path and the screen, opens the service's WebSocket with the three
// bridge headers and, once the service accepted it, starts the pump as a task of
// its own and hands back the screen's ends of the two queues, counted in
// `accounts`. The service's messages are read only while the account toward the
// screen (and those above it) have room; the rest waits in the service's socket.
// A failure is a refusal with its close code. Runs on the caller's executor; no
// time-out.
asyncrt::Task<relaykit::OpenedStream> bridge_screen(std::shared_ptr<const ServiceTarget> target,
                                                    relaykit::RemoteScreen screen, std::string path,
                                                    relaykit::StreamAccounts accounts);

}  // namespace shell
