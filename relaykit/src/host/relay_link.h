// The relay link's last error, as the remote status shows it.
#pragma once

#include <optional>
#include <string>

namespace relaykit {

class Host;

// Replaces the link's last error. Takes the link lock.
void set_link_error(Host& host, std::optional<std::string> error);

}  // namespace relaykit
