// Both recording kinds through the real sherpa-onnx library: the generated
// model set, the Silero detector and generated speech in 100 ms chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "engine/engine.h"
#include "engine/model_files.h"
#include "engine/test_sets.h"

namespace speech {
namespace {

using testing::generated_models;
using testing::generated_speech;

// Every state each piece id went through, in order.
using StateTrail = std::map<uint32_t, std::vector<PieceState>>;

void note(StateTrail& trail, const std::vector<Piece>& pieces) {
  for (const Piece& piece : pieces) {
    auto& states = trail[piece.index];
    if (states.empty() || states.back() != piece.state) states.push_back(piece.state);
  }
}

// Pieces only ever move forward: live, then writing, then final.
void expect_forward_only(const StateTrail& trail) {
  for (const auto& [index, states] : trail) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(std::ranges::is_sorted(states, std::greater<>{}));
  }
}

StateTrail dictate(Recording& recording, const std::vector<int16_t>& speech, float& last_quiet) {
  StateTrail trail;
  for (size_t at = 0; at < speech.size(); at += 1600) {
    size_t n = std::min<size_t>(1600, speech.size() - at);
    auto progress = recording.append(std::span<const int16_t>(speech).subspan(at, n));
    EXPECT_TRUE(progress.has_value());
    if (!progress) break;
    last_quiet = progress->quiet;
    note(trail, recording.pieces());
  }
  return trail;
}

TEST(RecordingLibrary, StreamingPiecesMoveForwardAndFinish) {
  auto engine = load_engine(generated_models(), 180);
  ASSERT_TRUE(engine.has_value()) << engine.error().reason;
  std::string phrases[] = {"hello world"};
  auto recording = engine->open_with_phrases(phrases);
  ASSERT_TRUE(recording.has_value());
  EXPECT_TRUE(recording->is_streaming());

  std::vector<int16_t> speech = generated_speech("two_utterances.s16");
  float quiet = 0;
  StateTrail trail = dictate(*recording, speech, quiet);
  EXPECT_GT(quiet, 0.5f);  // the recording ends in a second of silence
  // Two utterances: segments 0 and 1 were taken from the detector.
  ASSERT_TRUE(trail.contains(1));
  for (uint32_t index : {0u, 1u}) EXPECT_NE(trail[index].back(), PieceState::Live);
  for (int i = 0; i < 500 && recording->pieces().front().state != PieceState::Final; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(recording->append({}).has_value());
    note(trail, recording->pieces());
  }
  EXPECT_EQ(trail[0].back(), PieceState::Final);
  expect_forward_only(trail);

  auto finished = std::move(*recording).finish();
  ASSERT_TRUE(finished.has_value());
  EXPECT_FLOAT_EQ(finished->seconds, static_cast<float>(speech.size()) / 16000.0f);
}

class FixedText : public OfflineRecogniser {
 public:
  std::string decode(std::span<const float>, const std::string&) override { return "words"; }
};

TEST(RecordingLibrary, AedRecordingPreviewsThenWritesEachUtterance) {
  auto inner = std::make_shared<EngineInner>();
  inner->vad_config.model = (generated_models() / kVadFile).string();
  inner->recognisers.aed = std::make_unique<FixedText>();
  auto recording = Engine(inner).open_with_phrases({});
  ASSERT_TRUE(recording.has_value());
  EXPECT_FALSE(recording->is_streaming());

  float quiet = 0;
  StateTrail trail = dictate(*recording, generated_speech("two_utterances.s16"), quiet);
  ASSERT_TRUE(trail.contains(1));
  // A preview while the first was spoken; the next is due only 0.5 s later,
  // by which time this fast test has long finished.
  EXPECT_EQ(trail[0].front(), PieceState::Live);
  for (uint32_t index : {0u, 1u}) EXPECT_EQ(trail[index].back(), PieceState::Final);
  expect_forward_only(trail);
  EXPECT_EQ(std::move(*recording).finish()->text, "words words");
}

}  // namespace
}  // namespace speech
