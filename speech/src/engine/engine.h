// The engine: the recognisers loaded from one installed model set and the
// detector settings every recording and transcription uses. `Engine` is a
// shared handle; recordings keep their own reference to its `EngineInner`.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "engine/engine_error.h"
#include "engine/recording.h"
#include "engine/sherpa_recognisers.h"
#include "engine/vad.h"
#include "engine/vad_pool.h"
#include "hotwords/hotword_encoder.h"
#include "text/write_down.h"

namespace speech {

// The engine state, shared by the `Engine` handle and every open recording.
// Thread-safe: `recognisers` serialise through their `recogniser_lock`, the
// streaming recogniser through its `streaming_lock`; the two locks are never
// held together. Everything else is fixed after load, except the set-once
// `streaming` slot.
struct EngineInner {
  OfflineRecognisers recognisers;  // aed, english, recogniser_lock, lock_waiters
  VadConfig vad_config;
  HotwordEncoder english_encoder;
  uint32_t limit_seconds = 180;
  uint32_t streaming_threads = 1;

  // The streaming model, or null. It moves only from null to set.
  std::shared_ptr<StreamingModel> streaming() const { return streaming_.load(); }
  // Fills the slot unless it is set already; false when another caller won.
  bool set_streaming(std::shared_ptr<StreamingModel> model);

  // The reset detectors kept between recordings, made on first use from
  // `vad_config` and `limit_seconds`, which no longer change by then.
  VadPool& vad_pool() const;

 private:
  std::atomic<std::shared_ptr<StreamingModel>> streaming_;
  mutable std::once_flag vad_pool_made_;
  mutable std::shared_ptr<VadPool> vad_pool_;  // set once, under vad_pool_made_
};

// A detector for one recording or transcription: a reset one from the
// engine's pool when one is free, else a new one.
std::expected<PooledVad, EngineError> create_vad(const EngineInner& engine);

struct Transcript {
  std::string text;
  float seconds = 0;
};

class Engine {
 public:
  explicit Engine(std::shared_ptr<EngineInner> inner) : inner_(std::move(inner)) {}

  // Whole-audio transcription of 16 kHz mono samples, at most
  // limit_seconds + 3 seconds long.
  std::expected<Transcript, EngineError> transcribe(std::span<const int16_t> samples) const;
  // A new recording; the phrases become the English recogniser's hotwords.
  std::expected<Recording, EngineError> open_with_phrases(std::span<const std::string> phrases) const;
  // True while the streaming recogniser is in use (live mode "stream").
  bool is_streaming() const { return inner_->streaming() != nullptr; }
  // Adds the streaming recogniser from `set_dir` when the engine has none:
  // true when it streams afterwards, false when the set lacks its files.
  std::expected<bool, LoadFailed> reload_streaming(const std::filesystem::path& set_dir) const;

  const std::shared_ptr<EngineInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<EngineInner> inner_;
};

// Loads the set's recognisers, or says which could not be loaded.
std::expected<Engine, LoadFailed> load_engine(const std::filesystem::path& set_dir, uint32_t limit_seconds);

}  // namespace speech
