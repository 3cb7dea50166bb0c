// Detectors kept for reuse between recordings and transcriptions: creating a
// detector loads its model anew (tens of milliseconds), while one that is
// reset starts over as if new.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/engine_error.h"
#include "engine/sherpa_handles.h"
#include "engine/vad.h"

namespace speech {

class VadPool;

// A detector lent by the pool; reset and given back when the holder lets go.
// Used by one thread at a time, like the detector itself.
class PooledVad {
 public:
  PooledVad(VadHandle detector, std::shared_ptr<VadPool> pool);
  ~PooledVad();
  PooledVad(PooledVad&&) noexcept = default;
  PooledVad& operator=(PooledVad&&) noexcept;
  PooledVad(const PooledVad&) = delete;
  PooledVad& operator=(const PooledVad&) = delete;

  const SherpaOnnxVoiceActivityDetector* get() const { return detector_.get(); }

 private:
  void give_back();

  VadHandle detector_;
  std::shared_ptr<VadPool> pool_;
};

// Shared by an engine and every recording and detector it lent; any thread
// may take or give back. Keeps at most `kMaxIdle` reset detectors.
class VadPool : public std::enable_shared_from_this<VadPool> {
 public:
  static constexpr std::size_t kMaxIdle = 4;

  static std::shared_ptr<VadPool> make(VadConfig config, uint32_t limit_seconds);

  // A reset detector when one is idle, else a new one; LoadFailed with the
  // reason "Silero VAD" when none can be made.
  std::expected<PooledVad, EngineError> take();
  // Detectors created so far.
  std::size_t created() const;

 private:
  friend class PooledVad;
  VadPool(VadConfig config, uint32_t limit_seconds) : config_(std::move(config)), limit_seconds_(limit_seconds) {}
  void keep(VadHandle detector);

  const VadConfig config_;
  const uint32_t limit_seconds_;
  mutable std::mutex lock_;  // guards idle_ and created_
  std::vector<VadHandle> idle_;
  std::size_t created_ = 0;
};

}  // namespace speech
