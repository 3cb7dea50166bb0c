// The engine against the real sherpa-onnx library and the generated model set.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "engine/model_files.h"
#include "engine/test_sets.h"

namespace speech {
namespace {

using testing::generated_models;
using testing::generated_speech;
using testing::TempSet;

// Held as std::string so that the paths below can be built with `+`.
const std::string kAed(kAedDir);
const std::string kEnglish(kEnglishDir);
const std::string kStreaming(kStreamingDir);

Engine load(const std::filesystem::path& dir) {
  auto engine = load_engine(dir, 180);
  // Throws because ASSERT macros only work in functions returning void; gtest reports the
  // exception as a failure of the calling test.
  if (!engine) throw std::runtime_error(engine.error().reason);
  return *engine;
}

// One engine over the generated set, shared by the tests that do not change it.
const Engine& generated_engine() {
  // Loaded on first use and kept until the process ends, so the cost of loading is paid once.
  // Tests that count pooled detectors or fill the streaming slot load their own engine.
  static const Engine engine = load(generated_models());
  return engine;
}

std::vector<float> to_floats(const std::vector<int16_t>& samples) {
  std::vector<float> out;
  for (int16_t s : samples) out.push_back(static_cast<float>(s) / 32768.0f);
  return out;
}

TEST(Engine, RunsOnSherpaOnnx203) { EXPECT_STREQ(SherpaOnnxGetVersionStr(), "2.0.3"); }

TEST(Engine, LoadsEveryRecogniserKindAndDecodes) {
  const Engine& engine = generated_engine();
  EXPECT_TRUE(engine.is_streaming());

  std::vector<int16_t> speech = generated_speech("two_utterances.s16");
  auto transcript = engine.transcribe(speech);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_FLOAT_EQ(transcript->seconds, static_cast<float>(speech.size()) / 16000.0f);

  EngineInner& inner = *engine.inner();
  std::vector<float> audio = to_floats(speech);
  std::string phrases[] = {"hello world", "GPT-4o"};
  std::string hotwords = build_hotwords(inner.english_encoder, phrases);
  // Phrases are separated by a slash and tokens by spaces, and U+2581 marks the start of a word.
  // Of the second phrase only the letters G, P and T are left.
  EXPECT_EQ(hotwords, "\u2581he ll o \u2581w o r l d/\u2581G P T");
  {
    // The block gives the recogniser lock back before the streaming lock is taken below, as the
    // two are never held together.
    auto guard = lock_recognisers(inner.recognisers);
    ASSERT_TRUE(guard.has_value());
    // The text is not checked; the point is that a decode with hotwords runs through.
    write_down(inner.recognisers, audio, true, hotwords);
  }

  std::shared_ptr<StreamingModel> streaming = inner.streaming();
  OnlineStream stream(*streaming);
  ASSERT_TRUE(stream.valid());
  std::lock_guard lock(streaming->streaming_lock);
  stream.accept(audio);
  stream.decode();
  EXPECT_FALSE(stream.text().empty());
}

// Feeds and drains the detector the way Engine::transcribe does, then keeps only the lengths,
// which are enough to compare two runs.
std::vector<size_t> segment_lengths(const SherpaOnnxVoiceActivityDetector* detector, std::span<const float> audio) {
  std::vector<std::vector<float>> segments;
  // Steps of 512 with a short last one: 1200 samples go in as 512, 512 and 176.
  for (size_t at = 0; at < audio.size(); at += 512) {
    SherpaOnnxVoiceActivityDetectorAcceptWaveform(detector, audio.data() + at,
                                                  static_cast<int32_t>(std::min<size_t>(512, audio.size() - at)));
    take_vad_segments(detector, segments);
  }
  SherpaOnnxVoiceActivityDetectorFlush(detector);
  take_vad_segments(detector, segments);
  std::vector<size_t> lengths;
  for (const auto& segment : segments) lengths.push_back(segment.size());
  return lengths;
}

TEST(Engine, DetectorFindsBothUtterances) {
  const Engine& engine = generated_engine();
  auto detector = create_vad(*engine.inner());
  ASSERT_TRUE(detector.has_value());
  std::vector<float> audio = to_floats(generated_speech("two_utterances.s16"));
  std::vector<size_t> lengths = segment_lengths(detector->get(), audio);
  ASSERT_EQ(lengths.size(), 2u);
  // More than one second each at 16 kHz, so neither is a stray fragment.
  for (size_t length : lengths) EXPECT_GT(length, 16000u);
}

TEST(Engine, DetectorsAreResetAndReusedAndFindWhatANewOneFinds) {
  // An engine of its own, because the count of created detectors at the end would be disturbed by
  // other tests sharing the pool.
  Engine engine = load(generated_models());
  EngineInner& inner = *engine.inner();
  std::vector<float> audio = to_floats(generated_speech("two_utterances.s16"));
  // Built straight from the settings and not taken from the pool, so its result is the yardstick
  // and it does not count as created there.
  auto fresh = create_vad(inner.vad_config, inner.limit_seconds);
  ASSERT_TRUE(fresh.has_value());
  std::vector<size_t> expected = segment_lengths(fresh->get(), audio);

  const SherpaOnnxVoiceActivityDetector* first = nullptr;
  {
    auto detector = create_vad(inner);
    ASSERT_TRUE(detector.has_value());
    // Kept only to compare addresses after the detector has gone back to the pool.
    first = detector->get();
    // Dropped in the middle of the second utterance, with a segment still held.
    std::vector<float> part(audio.begin(), audio.begin() + static_cast<long>(audio.size() * 3 / 4));
    for (size_t at = 0; at + 512 <= part.size(); at += 512)
      SherpaOnnxVoiceActivityDetectorAcceptWaveform(detector->get(), part.data() + at, 512);
  }
  {
    auto again = create_vad(inner);
    ASSERT_TRUE(again.has_value());
    // The same address shows that the detector was reused; the equal lengths on the next line show
    // that the held segment and the half-heard utterance were cleared first.
    EXPECT_EQ(again->get(), first);
    EXPECT_EQ(segment_lengths(again->get(), audio), expected);
  }

  // Each recording is dropped before the next one opens, so a single detector can serve them all
  // and the transcription after them.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine.open_with_phrases({}).has_value());
  ASSERT_TRUE(engine.transcribe(generated_speech("two_utterances.s16")).has_value());
  EXPECT_EQ(inner.vad_pool().created(), 1u);  // the one made at load
}

struct BrokenSet {
  // Becomes the end of the test's name, where gtest accepts no spaces or punctuation and needs
  // each one to be unique.
  const char* name;
  std::string path;
  bool garbage;  // else removed
  // The full reason expected: a missing file is named by its path, an unusable one by the model it
  // belongs to.
  std::string reason;
};

class LoadFailure : public ::testing::TestWithParam<BrokenSet> {};

TEST_P(LoadFailure, NamesTheReason) {
  const BrokenSet& broken = GetParam();
  TempSet set;
  if (broken.garbage) {
    set.write(broken.path, "this is not a model");
  } else {
    set.remove(broken.path);
  }
  auto engine = load_engine(set.path(), 180);
  // Must stop here on failure, since reading error() of a loaded engine is undefined.
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().reason, broken.reason);
}

// The broken streaming files fail the load even though streaming is optional: all its files are
// there, so the engine tries to use them.
INSTANTIATE_TEST_SUITE_P(
    Sets, LoadFailure,
    ::testing::Values(
        BrokenSet{"AedEncoderMissing", kAed + "/encoder.int8.onnx", false, kAed + "/encoder.int8.onnx is missing"},
        BrokenSet{"AedTokensMissing", kAed + "/tokens.txt", false, kAed + "/tokens.txt is missing"},
        BrokenSet{"AedEncoderGarbage", kAed + "/encoder.int8.onnx", true, "FireRedASR2"},
        // The library would end the process on these three.
        BrokenSet{"AedTokensGarbage", kAed + "/tokens.txt", true, "FireRedASR2"},
        BrokenSet{"EnglishTokensGarbage", kEnglish + "/tokens.txt", true, "Parakeet"},
        BrokenSet{"StreamingTokensGarbage", kStreaming + "/tokens.txt", true, "the streaming model"},
        BrokenSet{"EnglishJoinerMissing", kEnglish + "/joiner.int8.onnx", false,
                  kEnglish + "/joiner.int8.onnx is missing"},
        BrokenSet{"EnglishDecoderGarbage", kEnglish + "/decoder.int8.onnx", true, "Parakeet"},
        BrokenSet{"VadMissing", "silero_vad.onnx", false, "silero_vad.onnx is missing"},
        BrokenSet{"VadGarbage", "silero_vad.onnx", true, "Silero VAD"},
        BrokenSet{"StreamingEncoderGarbage", kStreaming + "/encoder.int8.onnx", true, "the streaming model"}),
    [](const auto& info) { return info.param.name; });

TEST(Engine, TokensFolderCountsAsMissing) {
  TempSet set;
  set.remove(kEnglish + "/tokens.txt");
  // Something with the right name does exist here, so a bare existence check would let the folder
  // through to the code that reads tokens.
  std::filesystem::create_directory(set.path() / kEnglish / "tokens.txt");
  auto engine = load_engine(set.path(), 180);
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().reason, kEnglish + "/tokens.txt is missing");
}

TEST(Engine, LoadsWithoutStreamingWhenItsFilesAreIncomplete) {
  // Covers the whole folder gone and a single file gone. Either way the load succeeds and only
  // streaming is off.
  for (std::string missing : {kStreaming, kStreaming + "/decoder.onnx"}) {
    TempSet set;
    set.remove(missing);
    auto engine = load_engine(set.path(), 180);
    ASSERT_TRUE(engine.has_value()) << missing;
    EXPECT_FALSE(engine->is_streaming()) << missing;
  }
}

TEST(Engine, ReloadStreamingFillsTheSlotOnce) {
  TempSet set;
  set.remove(kStreaming);
  Engine engine = load(set.path());
  // Files that are not there give false and not an error, so a caller can try again once they are
  // installed.
  EXPECT_EQ(engine.reload_streaming(set.path()), false);

  TempSet broken;
  broken.write(kStreaming + "/encoder.int8.onnx", "garbage");
  EXPECT_EQ(engine.reload_streaming(broken.path()), std::unexpected(LoadFailed{"the streaming model"}));
  // A failed reload must leave the slot empty, or the good set below could not fill it.
  EXPECT_FALSE(engine.is_streaming());

  EXPECT_EQ(engine.reload_streaming(generated_models()), true);
  EXPECT_TRUE(engine.is_streaming());
  std::shared_ptr<StreamingModel> first = engine.inner()->streaming();
  // The path does not exist, so true can only come from the early return for a filled slot.
  EXPECT_EQ(engine.reload_streaming("/nonexistent"), true);
  // The same pointer shows that the model in use was not replaced.
  EXPECT_EQ(engine.inner()->streaming(), first);
}

TEST(Engine, TranscribeLimitIsTheRecordingLimitPlusThreeSeconds) {
  const Engine& engine = generated_engine();
  // 180 s plus 3 s at 16000 samples a second is 2928000, exactly the longest audio that passes.
  std::vector<int16_t> silence(2'928'000, 0);
  auto accepted = engine.transcribe(silence);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->text, "");
  EXPECT_FLOAT_EQ(accepted->seconds, 183.0f);

  // One sample more is 183.0000625 s, a step a 32-bit float can still show at this size, so the
  // comparison refuses it.
  silence.push_back(0);
  auto refused = engine.transcribe(silence);
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(std::holds_alternative<TooLong>(refused.error()));
  EXPECT_EQ(describe_engine_error(refused.error()), "keep a recording under 3 minutes");
}

TEST(Engine, TranscribeIsRefusedWhileTwoCallersWait) {
  const Engine& engine = generated_engine();
  OfflineRecognisers& recognisers = engine.inner()->recognisers;
  // This thread holds the lock during the whole transcribe call, so a call that waited instead of
  // being refused would hang the test.
  auto held = lock_recognisers(recognisers);
  ASSERT_TRUE(held.has_value());
  std::vector<std::jthread> waiters;
  // Both threads must be counted as waiting before transcribe is called; otherwise it could take
  // one of the two places and block on the lock held here.
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] { auto guard = lock_recognisers(recognisers); });
  }
  while (recognisers.lock_waiters.load() < 2) std::this_thread::yield();

  auto busy = engine.transcribe(generated_speech("two_utterances.s16"));
  // Read while the lock is still held: the two threads are still waiting, and the refused call has
  // left no count of its own behind.
  uint32_t waiting = recognisers.lock_waiters.load();
  // The unlock has to come before the clear, which joins the threads. The assertions follow both,
  // because an early return with the lock held would join threads that can never get it.
  held->unlock();
  waiters.clear();
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(std::holds_alternative<WritersBusy>(busy.error()));
  EXPECT_EQ(waiting, 2u);
}

// Gives scripted texts in call order, then empty texts.
class ScriptedRecogniser : public OfflineRecogniser {
 public:
  explicit ScriptedRecogniser(std::deque<std::string> texts) : texts_(std::move(texts)) {}
  std::string decode(std::span<const float>, const std::string&) override {
    std::string text = texts_.empty() ? "" : texts_.front();
    // Only a text that was there is removed, so calls beyond the script return an empty text
    // instead of popping an empty queue.
    if (!texts_.empty()) texts_.pop_front();
    return text;
  }

 private:
  std::deque<std::string> texts_;
};

TEST(Engine, TranscribeJoinsTheWrittenSegments) {
  // Put together by hand without load_engine: the detector is real and splits the audio, the
  // recognisers are scripted, and the limit keeps its default of 180 s.
  auto inner = std::make_shared<EngineInner>();
  inner->vad_config.model = (generated_models() / kVadFile).string();
  inner->recognisers.aed = std::make_unique<ScriptedRecogniser>(std::deque<std::string>{"HELLO <unk> there", "你好"});
  inner->recognisers.english = std::make_unique<ScriptedRecogniser>(std::deque<std::string>{"Hello there."});
  auto transcript = Engine(inner).transcribe(generated_speech("two_utterances.s16"));
  ASSERT_TRUE(transcript.has_value());
  // The first segment shows the English recogniser's text in place of the AED one, the second
  // keeps the AED text, and the two are joined without a space.
  EXPECT_EQ(transcript->text, "Hello there.你好");
}

TEST(Engine, ErrorTexts) {
  EXPECT_EQ(describe_engine_error(LoadFailed{"Parakeet"}), "the speech models could not be loaded: Parakeet");
  EXPECT_EQ(describe_engine_error(TooLong{180}), "keep a recording under 3 minutes");
  // Whole minutes are cut and not rounded: 119 / 60 gives 1, and the word stays plural.
  EXPECT_EQ(describe_engine_error(TooLong{119}), "keep a recording under 1 minutes");
  EXPECT_EQ(describe_engine_error(WritersBusy{}), "the computer is busy writing other recordings down");
}

}  // namespace
}  // namespace speech
