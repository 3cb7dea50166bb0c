// The application handler the shell gives the remote-screens host: screens'
// requests and streams go to the local service named by the ServiceTarget.
#pragma once

#include <memory>

#include "handler/app_handler.h"
#include "host/service_target.h"

namespace shell {

// Holds one reference to the target, released with the handler. Stateless
// otherwise: any number of requests and streams run on it at once, on any thread
// of the shared runtime.
std::shared_ptr<relaykit::AppHandler> make_service_handler(std::shared_ptr<const ServiceTarget> target);

}  // namespace shell
