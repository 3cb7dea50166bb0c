// The values of the host's two broadcasts: what happens to the relay link, pairings
// and channels, and screens that renamed themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "host/pairing.h"
#include "host/records.h"

namespace relaykit {

struct HostEvent {
  struct Connected {
    std::string host_id;  // empty without a registration
  };
  struct Disconnected {
    std::optional<std::string> error;
  };
  struct PairingRequested {
    PairingRequest request;
  };
  struct PairingEnded {
    std::string id;
    std::string screen_id;
    std::string outcome;  // "allowed", "denied", "expired" or "cancelled"
  };
  struct Paired {
    Screen screen;
  };
  struct Revoked {
    Screen screen;
    std::optional<std::string> by;
  };
  struct ChannelOpened {
    std::string screen_id;
    std::uint64_t log_id = 0;
  };
  struct ChannelClosed {
    std::string screen_id;
    std::string reason;
    std::uint64_t log_id = 0;
  };
  std::variant<Connected, Disconnected, PairingRequested, PairingEnded, Paired, Revoked, ChannelOpened, ChannelClosed>
      value;
};

struct ScreenNameChange {
  std::string screen_id;
  std::string name;
  std::string previous_name;
  bool first = false;  // the stored screen had no signing key before the change
};

}  // namespace relaykit
