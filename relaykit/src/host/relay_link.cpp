/*
 * Overwrites the link's error under its lock; an empty optional clears it.
 */
#include "host/relay_link.h"

#include <mutex>

#include "host/host.h"

namespace relaykit {

void set_link_error(Host& host, std::optional<std::string> error) {
  host.with_link([&](RelayLink& link) { link.error = std::move(error); });
}

}  // namespace relaykit
