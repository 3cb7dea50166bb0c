// The start-up steps that belong to the service area, called by main in this
// order: build_service (the built-in manifests, the HTTP agent, the Settings,
// the Service and its "speech-sweep" thread), then, once the Server exists,
// register_status_listener. Defined in startup_service.cpp.
#pragma once

#include <memory>

#include "qx-speech/options.h"
#include "qx-speech/server.h"

namespace speech {

std::shared_ptr<Service> build_service(const Options& options);

// Registers the listener that writes a status event for every broadcast
// Status; it holds only a weak reference to the Server.
void register_status_listener(const std::shared_ptr<Server>& server);

}  // namespace speech
