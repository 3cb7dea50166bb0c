/*
 * Lends voice detectors and takes them back for reuse. take hands out an idle detector or creates
 * one, and the PooledVad around it returns it through give_back when destroyed or assigned over.
 * Each loan shares ownership of the pool, so the pool outlives its lent detectors.
 */
#include "engine/vad_pool.h"

namespace speech {

PooledVad::PooledVad(VadHandle detector, std::shared_ptr<VadPool> pool)
    : detector_(std::move(detector)), pool_(std::move(pool)) {}

PooledVad::~PooledVad() { give_back(); }

PooledVad& PooledVad::operator=(PooledVad&& other) noexcept {
  if (this != &other) {
    give_back();
    detector_ = std::move(other.detector_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

void PooledVad::give_back() {
  // A moved-from holder has no detector and gives nothing back.
  if (!detector_ || !pool_) return;
  // Reset comes before keep, because another thread may take the detector once it is idle.
  SherpaOnnxVoiceActivityDetectorReset(detector_.get());
  pool_->keep(std::move(detector_));
  pool_.reset();
}

std::shared_ptr<VadPool> VadPool::make(VadConfig config, uint32_t limit_seconds) {
  return std::shared_ptr<VadPool>(new VadPool(std::move(config), limit_seconds));
}

std::expected<PooledVad, EngineError> VadPool::take() {
  {
    std::lock_guard guard(lock_);
    if (!idle_.empty()) {
      VadHandle detector = std::move(idle_.back());
      idle_.pop_back();
      return PooledVad(std::move(detector), shared_from_this());
    }
  }
  // Created outside the lock, so a slow model load does not hold up other threads.
  auto detector = create_vad(config_, limit_seconds_);
  if (!detector) return std::unexpected(detector.error());
  std::lock_guard guard(lock_);
  ++created_;
  return PooledVad(std::move(*detector), shared_from_this());
}

std::size_t VadPool::created() const {
  std::lock_guard guard(lock_);
  return created_;
}

void VadPool::keep(VadHandle detector) {
  std::lock_guard guard(lock_);
  // Beyond kMaxIdle the detector is not stored and is destroyed on return.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(detector));
}

}  // namespace speech
