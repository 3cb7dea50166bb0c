// Stands in for the engine library while a build has none: every load fails.
#include "service/engine_library_loader.h"

namespace speech {
namespace {

class NoEngineLoader : public EngineLoader {
 public:
  std::expected<std::shared_ptr<Engine>, std::string> load(const std::filesystem::path&) override {
    return std::unexpected("the speech models could not be loaded: this build has no recognisers");
  }
  bool is_streaming(const Engine&) override { return false; }
  std::expected<bool, std::string> reload_streaming(Engine&, const std::filesystem::path&) override { return false; }
};

}  // namespace

std::shared_ptr<EngineLoader> make_engine_library_loader(std::uint32_t) { return std::make_shared<NoEngineLoader>(); }

}  // namespace speech
