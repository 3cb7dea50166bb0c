// Detector creation and segment taking over sherpa-onnx's VAD.
#include "engine/vad.h"

namespace speech {

std::expected<VadHandle, EngineError> create_vad(const VadConfig& config, uint32_t limit_seconds) {
  SherpaOnnxVadModelConfig c{};
  // The settings point into config.model, so config has to stay alive through the create call.
  c.silero_vad.model = config.model.c_str();
  c.silero_vad.threshold = config.threshold;
  c.silero_vad.min_silence_duration = config.min_silence_duration;
  c.silero_vad.min_speech_duration = config.min_speech_duration;
  c.silero_vad.window_size = config.window_size;
  c.silero_vad.max_speech_duration = config.max_speech_duration;
  c.sample_rate = config.sample_rate;
  c.num_threads = config.num_threads;
  c.provider = "cpu";
  c.debug = 0;
  VadHandle detector(SherpaOnnxCreateVoiceActivityDetector(&c, static_cast<float>(limit_seconds) + 30.0f));
  if (!detector) return std::unexpected(EngineError{LoadFailed{"Silero VAD"}});
  return detector;
}

// A segment without samples still adds an empty entry, so the entries appended match the
// detector's segments in number and order. Samples are copied out before the pop, and the pop runs
// for empty segments too, since the loop ends only when the detector holds none.
void take_vad_segments(const SherpaOnnxVoiceActivityDetector* detector, std::vector<std::vector<float>>& segments) {
  while (!SherpaOnnxVoiceActivityDetectorEmpty(detector)) {
    SpeechSegmentHandle segment(SherpaOnnxVoiceActivityDetectorFront(detector));
    if (segment && segment->n > 0) {
      segments.emplace_back(segment->samples, segment->samples + segment->n);
    } else {
      segments.emplace_back();
    }
    SherpaOnnxVoiceActivityDetectorPop(detector);
  }
}

}  // namespace speech
