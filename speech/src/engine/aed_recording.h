// A recording without the streaming recogniser: finished segments are written
// down during append on the request thread, and while a segment is still
// spoken a preview decode of its audio by the AED recogniser shows a
// provisional text, no more often than the recognisers can afford.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/recording.h"
#include "engine/recording_seams.h"

namespace speech {

struct EngineInner;

class AedRecording : public RecordingState {
 public:
  AedRecording(std::shared_ptr<EngineInner> engine, std::unique_ptr<VoiceDetector> vad, MonotonicClock clock);

  std::expected<AppendProgress, EngineError> append(std::span<const int16_t> samples) override;
  std::vector<Piece> pieces() const override;
  bool is_streaming() const override { return false; }
  std::expected<Finished, EngineError> finish() override;

 private:
  std::expected<AppendProgress, EngineError> recording_progress(bool final);
  void take_segments();
  void write_waiting(bool final);
  void preview();

  std::shared_ptr<EngineInner> engine_;
  std::unique_ptr<VoiceDetector> vad_;
  MonotonicClock clock_;
  std::vector<float> samples_;
  std::vector<std::string> texts_;  // non-empty write-downs, in segment order
  std::vector<uint32_t> indices_;   // segment number of each text
  std::vector<uint64_t> starts_;    // first sample of each text
  std::string preview_;
  std::vector<std::pair<uint64_t, std::vector<float>>> waiting_;  // taken, not yet written
  std::chrono::steady_clock::duration preview_took_{0};
  std::optional<std::chrono::steady_clock::time_point> last_preview_;
  uint64_t vad_fed_ = 0;
  uint64_t last_end_ = 0;
  uint64_t max_end_ = 0;
  uint32_t written_count_ = 0;
};

}  // namespace speech
