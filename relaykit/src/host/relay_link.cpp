#include "host/relay_link.h"

#include <mutex>

#include "host/host.h"

namespace relaykit {

void set_link_error(Host& host, std::optional<std::string> error) {
  std::lock_guard lock(host.link_mutex);
  host.link.error = std::move(error);
}

}  // namespace relaykit
