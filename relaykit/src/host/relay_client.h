// The relay client: one long-running task per host that fetches a ticket, registers
// with the relay (or reuses the stored registration), keeps the relay WebSocket open
// with pings, hands what arrives to the dispatcher and the frame handler, and
// reconnects with a doubling back-off.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "asyncrt/notify.h"
#include "asyncrt/runtime.h"

namespace relaykit {

class Host;

// Runs until the host is gone; holds a strong reference only while an attempt or one
// incoming item is being handled. `wake` ends its waits early.
asyncrt::Task<void> relay_client_loop(std::weak_ptr<Host> host, std::shared_ptr<asyncrt::Notify> wake);

// The relay base with every trailing "/" removed.
std::string relay_base(std::string_view relay);

// The relay WebSocket URL of a registration: "http" becomes "ws" (https: wss), then
// "/hosts/{hostId}/connect?role=host".
std::string relay_socket_url(std::string_view relay, std::string_view host_id);

// The account a ticket names: the string "sub" of its second "."-separated part, read
// as base64url JSON. Nothing when the ticket does not say.
std::optional<std::string> ticket_owner(std::string_view ticket);

// A host id the relay may give: 1 to 128 of A-Z a-z 0-9 "." "_" "~" "-", so that it can
// stand in a URL path as it is.
bool usable_host_id(std::string_view host_id);

}  // namespace relaykit
