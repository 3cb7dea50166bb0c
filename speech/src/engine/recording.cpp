// Opening a recording of the right kind, and the sherpa-onnx detector and
// stream behind the recording seams.
#include "engine/recording.h"

#include "engine/aed_recording.h"
#include "engine/engine.h"
#include "engine/stream_recording.h"

namespace speech {
namespace {

constexpr size_t kPrimingSamples = 5120;  // 0.32 s of silence

// Adapts the library's C calls to the VoiceDetector seam and holds the pooled detector for as long
// as the recording owns this object.
class SherpaVoiceDetector : public VoiceDetector {
 public:
  explicit SherpaVoiceDetector(PooledVad detector) : detector_(std::move(detector)) {}
  void accept(std::span<const float> samples) override {
    SherpaOnnxVoiceActivityDetectorAcceptWaveform(detector_.get(), samples.data(),
                                                  static_cast<int32_t>(samples.size()));
  }
  bool detected() override { return SherpaOnnxVoiceActivityDetectorDetected(detector_.get()) != 0; }
  bool empty() override { return SherpaOnnxVoiceActivityDetectorEmpty(detector_.get()) != 0; }
  // Copies the segment out, so the result does not depend on the library's handle, which is gone
  // when this returns. The segment stays queued until pop(). A null handle gives an empty segment
  // that starts at 0.
  Segment front() override {
    SpeechSegmentHandle segment(SherpaOnnxVoiceActivityDetectorFront(detector_.get()));
    Segment out;
    if (segment) {
      out.start = segment->start;
      if (segment->n > 0) out.samples.assign(segment->samples, segment->samples + segment->n);
    }
    return out;
  }
  void pop() override { SherpaOnnxVoiceActivityDetectorPop(detector_.get()); }
  void flush() override { SherpaOnnxVoiceActivityDetectorFlush(detector_.get()); }

 private:
  PooledVad detector_;
};

class SherpaLiveStream : public LiveStream {
 public:
  explicit SherpaLiveStream(const StreamingModel& model) : stream_(model) {}
  bool valid() const { return stream_.valid(); }
  void accept(std::span<const float> samples) override { stream_.accept(samples); }
  void decode() override { stream_.decode(); }
  std::string text() override { return stream_.text(); }

 private:
  OnlineStream stream_;
};

}  // namespace

std::unique_ptr<VoiceDetector> sherpa_voice_detector(PooledVad detector) {
  return std::make_unique<SherpaVoiceDetector>(std::move(detector));
}

std::unique_ptr<LiveStream> sherpa_live_stream(const StreamingModel& model) {
  auto stream = std::make_unique<SherpaLiveStream>(model);
  // A stream the library could not make becomes null here, and open_recording turns that into
  // LoadFailed.
  if (!stream->valid()) return nullptr;
  return stream;
}

std::expected<Recording, EngineError> open_recording(const std::shared_ptr<EngineInner>& engine,
                                                     std::span<const std::string> phrases) {
  // Holding the shared pointer keeps the model alive while the stream made from it is in use; it
  // is later moved into the StreamRecording along with that stream.
  std::shared_ptr<StreamingModel> model = engine->streaming();
  if (!model) {
    auto detector = create_vad(*engine);
    if (!detector) return std::unexpected(detector.error());
    // The phrases play no part in this kind. The clock is passed in as a function so that tests
    // can move time by hand.
    return Recording(std::make_unique<AedRecording>(engine, sherpa_voice_detector(std::move(*detector)),
                                                    [] { return std::chrono::steady_clock::now(); }));
  }
  std::string english_hotwords = build_hotwords(engine->english_encoder, phrases);
  std::unique_ptr<LiveStream> stream = sherpa_live_stream(*model);
  if (!stream) return std::unexpected(EngineError{LoadFailed{"the streaming model"}});
  {
    const std::vector<float> silence(kPrimingSamples, 0.0f);
    // LiveStream calls need this lock, and the block ends it before a detector is created. The
    // silence goes to the stream alone, so the detector's sample positions still count from the
    // first recorded sample.
    std::lock_guard guard(model->streaming_lock);
    stream->accept(silence);
  }
  auto detector = create_vad(*engine);
  if (!detector) return std::unexpected(detector.error());
  return Recording(std::make_unique<StreamRecording>(engine, std::move(model), std::move(stream),
                                                     sherpa_voice_detector(std::move(*detector)),
                                                     std::move(english_hotwords)));
}

std::expected<Recording, EngineError> Engine::open_with_phrases(std::span<const std::string> phrases) const {
  return open_recording(inner(), phrases);
}

}  // namespace speech
