// A recording on the streaming recogniser: the streaming text shows the words
// while they are spoken, and each segment the detector closes is written down
// in the background by the recording's writer thread; the written text then
// replaces that segment's streaming text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/recording.h"
#include "engine/recording_seams.h"
#include "engine/speech_writer.h"

namespace speech {

struct EngineInner;
struct StreamingModel;

struct RecordedSegment {
  std::string stream_text;                  // the streaming text credited to this segment
  std::optional<std::string> written_text;  // its write-down, once done
  uint64_t start = 0;                       // first sample
  uint32_t index = 0;
};

class StreamRecording : public RecordingState {
 public:
  // `with_writer` false runs without writer thread, as when it cannot be started.
  StreamRecording(std::shared_ptr<EngineInner> engine, std::shared_ptr<StreamingModel> model,
                  std::unique_ptr<LiveStream> stream, std::unique_ptr<VoiceDetector> vad, std::string english_hotwords,
                  bool with_writer = true);

  std::expected<AppendProgress, EngineError> append(std::span<const int16_t> samples) override;
  std::vector<Piece> pieces() const override;
  bool is_streaming() const override { return true; }
  std::expected<Finished, EngineError> finish() override;

 private:
  bool over_limit(size_t samples) const;
  void decode_stream(std::span<const float> chunk);
  void credit(std::string new_text);
  void feed_windows();
  void credit_late_words();
  void drain_segments();
  void take_results();
  void apply_written(uint32_t index, std::string text);

  // The stream goes before the model whose recogniser it belongs to.
  std::shared_ptr<EngineInner> engine_;
  std::shared_ptr<StreamingModel> model_;
  std::unique_ptr<WriterLink> writer_;
  std::vector<float> samples_;
  std::string stream_text_;
  std::vector<RecordedSegment> segments_;
  std::vector<SegmentAudio> unsent_;
  std::string english_hotwords_;
  std::unique_ptr<VoiceDetector> vad_;
  std::unique_ptr<LiveStream> stream_;
  uint64_t vad_fed_ = 0;
  uint64_t consumed_ = 0;  // byte offset in stream_text_, on a character boundary
  uint64_t last_end_ = 0;
  uint64_t max_end_ = 0;
  bool heard_speech_ = false;
};

// The byte length of the longest common prefix of two texts, in whole characters.
size_t common_prefix_length(std::string_view a, std::string_view b);

}  // namespace speech
