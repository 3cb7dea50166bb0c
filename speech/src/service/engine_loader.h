// The seam through which the Service loads and asks the engine, so that it
// can be run with a stand-in engine.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/engine_error.h"

namespace speech {

class Engine;  // the loaded recognisers (engine/engine.h)

// What the Service needs of the engine library. Shared by the Service and the
// download thread; each call may come from any thread.
class EngineLoader {
 public:
  virtual ~EngineLoader() = default;
  // Loads the recognisers of an installed set directory, whose files have
  // been checked against its manifest; the error is the load failure's
  // display text.
  virtual std::expected<std::shared_ptr<Engine>, std::string> load(const std::filesystem::path& set_dir) = 0;
  virtual bool is_streaming(const Engine& engine) = 0;
  // Adds the streaming recogniser from a newly installed set: true when it is
  // in use afterwards, false when the set lacks its files.
  virtual std::expected<bool, LoadFailed> reload_streaming(Engine& engine, const std::filesystem::path& set_dir) = 0;
};

}  // namespace speech
