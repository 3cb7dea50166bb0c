// Placeholder owned by the service area, which replaces it with the real start-up steps.
#include "qx-speech/startup.h"

namespace speech {

std::shared_ptr<Service> build_service(const Options&) { return nullptr; }

void register_status_listener(const std::shared_ptr<Server>&) {}

}  // namespace speech
