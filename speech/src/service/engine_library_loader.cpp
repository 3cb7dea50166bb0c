/*
 * Fits the engine library to the EngineLoader interface: load builds a shared engine with the
 * recording limit held here, and the streaming calls go straight to the engine they are given.
 */
#include "service/engine_library_loader.h"

#include "engine/engine.h"

namespace speech {
namespace {

class EngineLibraryLoader : public EngineLoader {
 public:
  explicit EngineLibraryLoader(std::uint32_t limit) : limit_(limit) {}

  std::expected<std::shared_ptr<Engine>, std::string> load(const std::filesystem::path& set_dir) override {
    auto engine = load_engine(set_dir, limit_);
    // Only the reason is kept, as display text; reload_streaming passes its LoadFailed on
    // unchanged.
    if (!engine) return std::unexpected(describe_load_failure(engine.error().reason));
    return std::make_shared<Engine>(std::move(*engine));
  }
  bool is_streaming(const Engine& engine) override { return engine.is_streaming(); }
  std::expected<bool, LoadFailed> reload_streaming(Engine& engine, const std::filesystem::path& set_dir) override {
    return engine.reload_streaming(set_dir);
  }

 private:
  std::uint32_t limit_;
};

}  // namespace

std::shared_ptr<EngineLoader> make_engine_library_loader(std::uint32_t recording_limit) {
  return std::make_shared<EngineLibraryLoader>(recording_limit);
}

}  // namespace speech
