// The text and piece rules of both recording kinds, over scripted detectors,
// streams and recognisers.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "engine/aed_recording.h"
#include "engine/engine.h"
#include "engine/stream_recording.h"

namespace speech {

// Lets GoogleTest print a readable piece when a comparison fails. It stands outside the unnamed
// namespace because argument-dependent lookup searches the namespace of Piece. The state prints as
// its number: 0 final, 1 writing, 2 live.
void PrintTo(const Piece& piece, std::ostream* out) {
  *out << "{\"" << piece.text << "\", " << piece.index << ", " << piece.start << ", " << static_cast<int>(piece.state)
       << "}";
}

namespace {

using namespace std::chrono_literals;

// Segments carry a marker in their first sample; the recogniser writes the
// marker's text. A closed gate holds every decode until it opens.
class ScriptedRecogniser : public OfflineRecogniser {
 public:
  std::string decode(std::span<const float> samples, const std::string&) override {
    std::unique_lock guard(lock_);
    // Counted before the wait, so decodes() also includes a decode that the closed gate is still
    // holding. The wait gives up the lock, which lets set_open() and decodes() in meanwhile.
    ++decodes_;
    changed_.wait(guard, [&] { return open_; });
    // Undoes the scaling in segment(): marker 2 is stored as 0.002, and adding 0.5 before the cut
    // rounds away float error. Silent audio therefore reads as marker 0, the one previews of zero
    // samples get. A marker with no entry in texts gives an empty string.
    int marker = samples.empty() ? 0 : static_cast<int>(samples[0] * 1000.0f + 0.5f);
    return texts[marker];
  }
  void set_open(bool open) {
    std::lock_guard guard(lock_);
    open_ = open;
    changed_.notify_all();
  }
  int decodes() {
    std::lock_guard guard(lock_);
    return decodes_;
  }

  std::map<int, std::string> texts;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = true;
  int decodes_ = 0;
};

// Shared by the test and the detector, so a test can go on changing what the detector reports
// after the recording has taken ownership of it.
struct DetectorScript {
  bool speaking = false;
  std::vector<VoiceDetector::Segment> closed;  // given out at the next drain
  std::vector<VoiceDetector::Segment> on_flush;
  size_t fed = 0;
};

class ScriptedDetector : public VoiceDetector {
 public:
  explicit ScriptedDetector(std::shared_ptr<DetectorScript> script) : script_(std::move(script)) {}
  void accept(std::span<const float> samples) override { script_->fed += samples.size(); }
  bool detected() override { return script_->speaking; }
  bool empty() override { return script_->closed.empty(); }
  Segment front() override { return script_->closed.front(); }
  void pop() override { script_->closed.erase(script_->closed.begin()); }
  // Moves the prepared segments into closed, where empty() and front() see them. Clearing on_flush
  // keeps a second flush from giving them out again.
  void flush() override {
    for (auto& s : script_->on_flush) script_->closed.push_back(s);
    script_->on_flush.clear();
  }

 private:
  std::shared_ptr<DetectorScript> script_;
};

class ScriptedStream : public LiveStream {
 public:
  explicit ScriptedStream(std::shared_ptr<std::string> text) : text_(std::move(text)) {}
  void accept(std::span<const float>) override {}
  void decode() override {}
  std::string text() override { return *text_; }

 private:
  std::shared_ptr<std::string> text_;
};

// Holds a mutex on a thread of its own for as long as it lives.
class HeldLock {
 public:
  // Returns only once the other thread has the mutex, so the code after it is sure to meet a held
  // lock. A separate thread is needed because the test thread goes on to call append, and locking
  // a std::mutex that the same thread already holds is undefined.
  explicit HeldLock(std::mutex& mutex) {
    thread_ = std::thread([&mutex, this] {
      std::unique_lock guard(mutex);
      locked_.set_value();
      release_.get_future().wait();
    });
    locked_.get_future().wait();
  }
  ~HeldLock() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> locked_, release_;
  std::thread thread_;
};

// Builds a segment whose samples all hold marker / 1000, the form ScriptedRecogniser reads back.
// The default length of 8000 samples is half a second.
VoiceDetector::Segment segment(int64_t start, int marker, size_t n = 8000) {
  return {start, std::vector<float>(n, static_cast<float>(marker) / 1000.0f)};
}

struct Rig {
  Rig() {
    auto recogniser = std::make_unique<ScriptedRecogniser>();
    // The engine owns the recogniser; this plain pointer only lets the test script it and is good
    // for as long as the engine lives.
    aed = recogniser.get();
    engine->recognisers.aed = std::move(recogniser);
    engine->limit_seconds = 1;  // 4 s of audio pass, one more sample does not
  }

  std::unique_ptr<StreamRecording> stream_recording(bool with_writer = true) {
    return std::make_unique<StreamRecording>(engine, std::make_shared<StreamingModel>(),
                                             std::make_unique<ScriptedStream>(stream_text),
                                             std::make_unique<ScriptedDetector>(script), "", with_writer);
  }
  // The clock reads the rig's own now through this, so the rig must outlive the recording. Tests
  // declare the rig first, which destroys it last.
  std::unique_ptr<AedRecording> aed_recording() {
    return std::make_unique<AedRecording>(engine, std::make_unique<ScriptedDetector>(script), [this] { return now; });
  }

  std::shared_ptr<EngineInner> engine = std::make_shared<EngineInner>();
  ScriptedRecogniser* aed;
  std::shared_ptr<DetectorScript> script = std::make_shared<DetectorScript>();
  std::shared_ptr<std::string> stream_text = std::make_shared<std::string>();
  std::chrono::steady_clock::time_point now{};
};

const std::vector<int16_t> k100ms(1600, 0);

// A refused append fails the test but still returns empty progress, so the remaining checks can
// run.
AppendProgress append(RecordingState& recording, std::span<const int16_t> samples = k100ms) {
  auto progress = recording.append(samples);
  EXPECT_TRUE(progress.has_value());
  return progress.value_or(AppendProgress{});
}

// Appends empty chunks until the writer's results are in.
std::vector<Piece> pieces_once_written(RecordingState& recording, size_t final_count) {
  // Allows at least a second, 500 rounds with 2 ms pauses. If the writer never gets there, the
  // latest pieces are returned and the caller's comparison shows what is wrong.
  for (int i = 0; i < 500; ++i) {
    append(recording, {});
    std::vector<Piece> pieces = recording.pieces();
    size_t finals = std::ranges::count(pieces, PieceState::Final, &Piece::state);
    if (finals >= final_count) return pieces;
    std::this_thread::sleep_for(2ms);
  }
  return recording.pieces();
}

TEST(StreamRecording, PiecesMoveFromLiveToWritingToFinal) {
  Rig rig;
  rig.aed->texts[1] = "hello world.";
  auto recording = rig.stream_recording();

  *rig.stream_text = "，hello  world";
  rig.script->speaking = true;
  AppendProgress progress = append(*recording);
  // The stream gave a leading comma and a double space; the piece shows the text with both tidied
  // away.
  EXPECT_EQ(recording->pieces(), (std::vector<Piece>{{"hello world", 0, 0.0f, PieceState::Live}}));
  EXPECT_EQ(progress.settled, "");
  EXPECT_EQ(progress.partial, "hello world");
  EXPECT_EQ(progress.quiet, 0.0f);

  // With the gate closed the writer cannot complete its decode, so the Writing state is sure to be
  // seen below.
  rig.aed->set_open(false);
  rig.script->speaking = false;
  rig.script->closed.push_back(segment(800, 1, 1600));
  progress = append(*recording);
  EXPECT_EQ(recording->pieces(), (std::vector<Piece>{{"hello world", 0, 0.05f, PieceState::Writing}}));
  EXPECT_EQ(progress.partial, "hello world");
  EXPECT_FLOAT_EQ(progress.seconds, 0.2f);
  // The segment covers samples 800 to 2400 and so ends at 0.15 s; with 0.2 s of audio in, 0.05 s
  // of quiet remain.
  EXPECT_FLOAT_EQ(progress.quiet, 0.05f);

  rig.aed->set_open(true);
  EXPECT_EQ(pieces_once_written(*recording, 1), (std::vector<Piece>{{"hello world.", 0, 0.05f, PieceState::Final}}));
  progress = append(*recording, {});
  EXPECT_EQ(progress.settled, "hello world.");
  EXPECT_EQ(progress.text, "hello world.");

  *rig.stream_text = "，hello  world next";
  rig.script->speaking = true;
  append(*recording);
  // The stream's text still begins with the words credited to segment 0, so just "next" is live.
  // Its start is the end of that segment, 0.15 s.
  EXPECT_EQ(recording->pieces().back(), (Piece{"next", 1, 0.15f, PieceState::Live}));
  EXPECT_EQ(append(*recording).text, "hello world. next");

  auto finished = std::move(recording)->finish();
  ASSERT_TRUE(finished);
  // The script closes no segment for "next", and the final text holds what the offline recogniser
  // wrote, so the live word drops out. Four chunks of 0.1 s make the 0.4 s.
  EXPECT_EQ(finished->text, "hello world.");
  EXPECT_FLOAT_EQ(finished->seconds, 0.4f);
}

TEST(StreamRecording, RevisedWordsGoToTheNextSegment) {
  Rig rig;
  // Nothing may be written down yet, or the offline text would replace the stream's words that
  // this test compares.
  rig.aed->set_open(false);
  auto recording = rig.stream_recording();
  *rig.stream_text = "abc def";
  rig.script->speaking = true;
  append(*recording);
  rig.script->closed.push_back(segment(0, 1));
  append(*recording);
  // The recogniser revises its last word: crediting falls back to "abc de".
  *rig.stream_text = "abc deg xyz";
  rig.script->closed.push_back(segment(9000, 2));
  append(*recording);
  std::vector<Piece> pieces = recording->pieces();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].text, "abc def");
  // "abc def" and "abc deg xyz" share 6 bytes, so everything after them goes to segment 1, while
  // segment 0 keeps the words it was given.
  EXPECT_EQ(pieces[1].text, "g xyz");
  // A decode still waiting at the gate would otherwise never return.
  rig.aed->set_open(true);
}

TEST(StreamRecording, LateWordsJoinTheUnwrittenSegmentAndVanishOnceWritten) {
  Rig rig;
  rig.aed->texts[1] = "written";
  rig.aed->set_open(false);
  auto recording = rig.stream_recording();
  *rig.stream_text = "one two";
  rig.script->closed.push_back(segment(0, 1));
  append(*recording);
  *rig.stream_text = "one two three";  // no speech heard since the segment closed
  append(*recording);
  EXPECT_EQ(recording->pieces(), (std::vector<Piece>{{"one two three", 0, 0.0f, PieceState::Writing}}));

  rig.aed->set_open(true);
  EXPECT_EQ(pieces_once_written(*recording, 1), (std::vector<Piece>{{"written", 0, 0.0f, PieceState::Final}}));
  *rig.stream_text = "one two three four";
  append(*recording);
  // Segment 0 is final and no speech is heard, so the stream's "four" has no piece to join.
  EXPECT_EQ(recording->pieces(), (std::vector<Piece>{{"written", 0, 0.0f, PieceState::Final}}));
}

TEST(StreamRecording, LimitIsFourSecondsAboveItAndLeavesTheRecordingAsItWas) {
  Rig rig;
  auto recording = rig.stream_recording();
  std::vector<int16_t> exactly(4 * 16000, 0);
  EXPECT_FLOAT_EQ(append(*recording, exactly).seconds, 4.0f);
  std::vector<int16_t> one(1, 0);
  // 4 s are 64000 samples, and this is one more. The error reports the configured limit of 1, not
  // the 4 s that were let through.
  auto refused = recording->append(one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<TooLong>(refused.error()).limit_seconds, 1u);
  EXPECT_FLOAT_EQ(append(*recording, {}).seconds, 4.0f);
  EXPECT_EQ(rig.script->fed, 4u * 16000 / 512 * 512);
}

// The final text does not depend on whether the writer thread runs.
TEST(StreamRecording, FinishWritesDownEverySegmentWithOrWithoutWriter) {
  for (bool with_writer : {true, false}) {
    SCOPED_TRACE(with_writer);
    Rig rig;
    // Segment 2 is written as an empty text, which must not leave a second space between "first"
    // and "third".
    rig.aed->texts = {{1, "first"}, {2, ""}, {3, "third"}};
    auto recording = rig.stream_recording(with_writer);
    rig.script->closed = {segment(-5, 1), segment(9000, 2)};
    append(*recording);
    // Only a flush gives out this segment, so "third" in the result shows that finishing flushes
    // the detector.
    rig.script->on_flush = {segment(20000, 3)};
    std::vector<int16_t> tail(100, 0);
    append(*recording, tail);
    auto finished = std::move(recording)->finish();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->text, "first third");
    EXPECT_EQ(rig.script->fed, 1700u);  // the remainder is fed only when finishing
  }
}

TEST(StreamRecording, SilenceFinishesEmptyAndIsQuietAllAlong) {
  Rig rig;
  auto recording = rig.stream_recording();
  for (int i = 1; i <= 3; ++i) {
    AppendProgress progress = append(*recording);
    // No speech has ended yet, so quiet counts from the start of the recording.
    EXPECT_FLOAT_EQ(progress.quiet, progress.seconds);
    EXPECT_TRUE(recording->pieces().empty());
  }
  EXPECT_EQ(std::move(recording)->finish()->text, "");
}

TEST(StreamRecording, CommonPrefixStopsAtCharacterBoundaries) {
  // Lengths are in bytes: "abc de" is 6, and one of the Chinese characters below takes 3.
  EXPECT_EQ(common_prefix_length("abc def", "abc deg"), 6u);
  EXPECT_EQ(common_prefix_length("你好", "你们"), 3u);  // the second characters share their first byte
  EXPECT_EQ(common_prefix_length("", "abc"), 0u);
}

TEST(AedRecording, PreviewNeedsNewSpeechAndSpacing) {
  Rig rig;
  // The test feeds 83200 samples, 5.2 s, which the rig's usual limit would refuse.
  rig.engine->limit_seconds = 180;
  rig.aed->texts = {{0, "so far"}, {1, "done"}};
  auto recording = rig.aed_recording();
  rig.script->speaking = true;
  std::vector<int16_t> second(16000, 0);

  append(*recording, second);  // 1 s of speech: too little for a preview
  EXPECT_EQ(rig.aed->decodes(), 0);
  AppendProgress progress = append(*recording, second);
  EXPECT_EQ(rig.aed->decodes(), 1);
  EXPECT_EQ(progress.partial, "so far");
  EXPECT_EQ(progress.quiet, 0.0f);
  EXPECT_EQ(recording->pieces(), (std::vector<Piece>{{"so far", 0, 0.0f, PieceState::Live}}));

  // The spacing runs from the last preview: at 499 ms there is enough new speech but no decode,
  // and at 500 ms the next one runs.
  rig.now += 499ms;
  append(*recording, second);
  EXPECT_EQ(rig.aed->decodes(), 1);
  rig.now += 1ms;
  append(*recording, second);
  EXPECT_EQ(rig.aed->decodes(), 2);

  // A new segment clears the preview and is written down at once.
  rig.script->speaking = false;
  // The segment runs from sample 16000 to 64000, the end of all audio so far, so the count of new
  // speech begins again at 4 s.
  rig.script->closed.push_back(segment(16000, 1, 48000));
  progress = append(*recording, {});
  EXPECT_EQ(rig.aed->decodes(), 3);
  EXPECT_EQ(progress.settled, "done");
  EXPECT_EQ(progress.partial, "");
  EXPECT_EQ(recording->pieces(), (std::vector<Piece>{{"done", 0, 1.0f, PieceState::Final}}));

  // 1.2 s of speech since the segment ended are needed.
  rig.script->speaking = true;
  rig.now += 1s;
  // 1.2 s are 19200 samples, so this is one short. The clock has already moved a second, which
  // leaves the amount of speech as the only thing holding the preview back.
  append(*recording, std::vector<int16_t>(19199, 0));
  EXPECT_EQ(rig.aed->decodes(), 3);
  append(*recording, std::vector<int16_t>(1, 0));
  EXPECT_EQ(rig.aed->decodes(), 4);
  EXPECT_EQ(recording->pieces().back(), (Piece{"so far", 1, 4.0f, PieceState::Live}));
}

TEST(AedRecording, BusyRecognisersLeaveSegmentsWaitingForALaterAppend) {
  Rig rig;
  rig.aed->texts = {{1, "later"}};
  auto recording = rig.aed_recording();
  rig.script->closed.push_back(segment(0, 1));
  rig.script->speaking = true;
  {
    HeldLock held(rig.engine->recognisers.recogniser_lock);
    // The held lock and this count together make the recognisers look busy. The 2.5 s of speech
    // would be enough for a preview too, so the empty result shows that neither it nor the segment
    // was decoded.
    rig.engine->recognisers.lock_waiters = 2;
    AppendProgress progress = append(*recording, std::vector<int16_t>(40000, 0));
    EXPECT_EQ(progress.text, "");
    EXPECT_TRUE(recording->pieces().empty());
    rig.engine->recognisers.lock_waiters = 0;
  }
  rig.script->speaking = false;
  EXPECT_EQ(append(*recording).settled, "later");
}

TEST(AedRecording, FinishFlushesTheDetectorAndDropsThePreview) {
  Rig rig;
  rig.aed->texts = {{0, "preview"}, {2, "last"}};
  auto recording = rig.aed_recording();
  rig.script->speaking = true;
  // 1.25 s of speech is just over the 1.2 s a preview needs, so there is a live piece for finish
  // to drop.
  append(*recording, std::vector<int16_t>(20000, 0));
  ASSERT_EQ(recording->pieces().size(), 1u);
  rig.script->on_flush = {segment(0, 2, 20000)};
  auto finished = std::move(recording)->finish();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->text, "last");
  EXPECT_FLOAT_EQ(finished->seconds, 1.25f);
}

}  // namespace
}  // namespace speech
