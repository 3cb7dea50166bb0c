// The answers the screen bridge gives in place of the service's: its refusals
// and the failures of the service, as small JSON bodies.
#pragma once

#include <cstdint>
#include <string_view>

#include "handler/app_handler.h"

namespace shell {

enum class BridgeError {
  BadPath,        // 400
  BadMethod,      // 400
  BadScreen,      // 400
  TooLarge,       // 413: the request body, or the raw answer read from the service
  Service,        // 502: the service failed or answered something unreadable
  AnswerTooLarge  // 413: the answer's decoded body
};

// An answer with content type "application/json; charset=utf-8" and the body
// {"error":CODE,"message":MESSAGE,"statusCode":STATUS} in that key order.
relaykit::ScreenAnswer bridge_error_json(std::uint16_t status, std::string_view code, std::string_view message);

// The answer of one of the bridge's own failures.
relaykit::ScreenAnswer bridge_error(BridgeError error);

}  // namespace shell
