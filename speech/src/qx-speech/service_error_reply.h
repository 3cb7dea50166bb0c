// The error object the protocol sends for each kind of service error.
#pragma once

#include "qx-speech/protocol_error.h"
#include "service/service_error.h"

namespace speech {

ProtocolError to_protocol_error(const ServiceError& error);

}  // namespace speech
