// The EngineLoader over the engine library: what main gives the Service.
#pragma once

#include <cstdint>
#include <memory>

#include "service/engine_loader.h"

namespace speech {

// Loads engines with the recording limit (seconds) that the loader holds.
std::shared_ptr<EngineLoader> make_engine_library_loader(std::uint32_t recording_limit);

}  // namespace speech
