// The item of both queues of the relay WebSocket connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "crypto/secret.h"

namespace relaykit {

struct SocketMessage {
  struct Text {
    std::string text;
  };
  struct Binary {
    Bytes bytes;
  };
  // Without a code the close frame has no payload and the reason is not sent.
  struct Close {
    std::string reason;
    std::optional<std::uint16_t> code;
  };
  std::variant<Text, Binary, Close> value;
};

}  // namespace relaykit
