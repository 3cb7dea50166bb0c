// The Silero voice-activity detector settings every recording and
// transcription shares, and the detector calls over them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/audio.h"
#include "engine/engine_error.h"
#include "engine/sherpa_handles.h"

namespace speech {

struct VadConfig {
  std::string model;  // full path of "silero_vad.onnx"
  float threshold = 0.5f;
  float min_silence_duration = 0.5f;
  float min_speech_duration = 0.25f;
  int32_t window_size = 512;
  float max_speech_duration = 25.0f;
  int32_t sample_rate = kSampleRate;
  int32_t num_threads = 1;
};

// A new detector with a buffer of limit_seconds + 30 seconds, or LoadFailed
// with the reason "Silero VAD".
std::expected<VadHandle, EngineError> create_vad(const VadConfig& config, uint32_t limit_seconds);

// Moves every finished segment's samples out of the detector into `segments`.
void take_vad_segments(const SherpaOnnxVoiceActivityDetector* detector, std::vector<std::vector<float>>& segments);

}  // namespace speech
