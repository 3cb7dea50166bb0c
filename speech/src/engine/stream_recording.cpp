// The streaming recording: crediting of streaming text to segments, the
// hand-off of segments to the writer, its pieces and its finish.
#include "engine/stream_recording.h"

#include <algorithm>

#include "common/unicode.h"
#include "engine/audio.h"
#include "engine/engine.h"
#include "text/text_helpers.h"
#include "text/write_down.h"

namespace speech {
namespace {

// Scales 16-bit samples to floats from -1 to just below 1: -32768 becomes -1.0 and 16384 becomes
// 0.5.
std::vector<float> to_floats(std::span<const int16_t> samples) {
  std::vector<float> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
  return out;
}

}  // namespace

// The prefix grows by a character only when both texts' next characters have the same length and
// bytes. "é" and "è" share their first UTF-8 byte, yet nothing counts for them, so the result
// never ends inside a character.
size_t common_prefix_length(std::string_view a, std::string_view b) {
  common::unicode::Utf8Cursor in_a(a);
  common::unicode::Utf8Cursor in_b(b);
  size_t shared = 0;
  while (!in_a.done() && !in_b.done()) {
    in_a.next();
    in_b.next();
    size_t end = in_a.position();
    if (in_b.position() != end || a.substr(shared, end - shared) != b.substr(shared, end - shared)) break;
    shared = end;
  }
  return shared;
}

// Members are initialised in declaration order: engine_, then writer_, then english_hotwords_.
// WriterLink therefore gets a filled engine_ and reads the hotwords before they are moved from;
// reordering the members would break this.
StreamRecording::StreamRecording(std::shared_ptr<EngineInner> engine, std::shared_ptr<StreamingModel> model,
                                 std::unique_ptr<LiveStream> stream, std::unique_ptr<VoiceDetector> vad,
                                 std::string english_hotwords, bool with_writer)
    : engine_(std::move(engine)),
      model_(std::move(model)),
      writer_(with_writer ? std::make_unique<WriterLink>(engine_, english_hotwords) : std::make_unique<WriterLink>()),
      english_hotwords_(std::move(english_hotwords)),
      vad_(std::move(vad)),
      stream_(std::move(stream)) {}

bool StreamRecording::over_limit(size_t samples) const {
  return exceeds_recording_limit(samples, engine_->limit_seconds);
}

void StreamRecording::decode_stream(std::span<const float> chunk) {
  std::string text;
  {
    // One lock covers accept, decode and reading the text; credit runs after its release, as it
    // touches only this recording.
    std::lock_guard guard(model_->streaming_lock);
    stream_->accept(chunk);
    stream_->decode();
    text = stream_->text();
  }
  credit(std::move(text));
}

// When the recogniser revises earlier text, consumed_ falls back to the part both texts share, so
// the changed words count as uncredited again. Going from "hello word" with consumed_ at 10 to
// "hello world" drops it to 9.
void StreamRecording::credit(std::string new_text) {
  if (!new_text.starts_with(stream_text_)) {
    consumed_ = std::min<uint64_t>(consumed_, common_prefix_length(stream_text_, new_text));
  }
  stream_text_ = std::move(new_text);
}

// Only whole windows are fed here; the rest waits for the next append or for finish. With a window
// of 512 and 1300 samples, 1024 are fed and 276 wait.
void StreamRecording::feed_windows() {
  const size_t window = static_cast<size_t>(engine_->vad_config.window_size);
  while (vad_fed_ + window <= samples_.size()) {
    vad_->accept(std::span<const float>(samples_).subspan(vad_fed_, window));
    vad_fed_ += window;
  }
}

// Words the streaming recogniser gives after the detector closed a segment
// belong to that segment.
void StreamRecording::credit_late_words() {
  if (vad_->detected()) {
    heard_speech_ = true;
    return;
  }
  // Once speech has been heard since the last drained segment, its words are left for the segment
  // to come.
  if (heard_speech_ || segments_.empty()) return;
  RecordedSegment& last = segments_.back();
  // Written text takes the place of streaming text, so late words for a written segment are
  // dropped; consumed_ still passes them, or they would show as live.
  if (consumed_ < stream_text_.size() && !last.written_text) last.stream_text += stream_text_.substr(consumed_);
  consumed_ = stream_text_.size();
}

void StreamRecording::drain_segments() {
  while (!vad_->empty()) {
    VoiceDetector::Segment segment = vad_->front();
    vad_->pop();
    uint64_t start = static_cast<uint64_t>(std::max<int64_t>(0, segment.start));
    uint64_t end = start + segment.samples.size();
    auto index = static_cast<uint32_t>(segments_.size());
    // The first segment drained takes all the uncredited text; others closed in the same call
    // start with none.
    segments_.push_back({stream_text_.substr(consumed_), std::nullopt, start, index});
    consumed_ = stream_text_.size();
    last_end_ = end;
    max_end_ = std::max(max_end_, end);
    heard_speech_ = false;

    SegmentAudio audio{index, std::move(segment.samples)};
    if (writer_->has_sender()) {
      WriterShared& shared = writer_->shared();
      {
        std::lock_guard guard(shared.lock);
        // Counted before sending, so that finish cannot see zero while a segment is on its way. If
        // the send fails, the count is taken back and the audio goes to unsent_, which finish
        // writes down itself.
        shared.pending += 1;
      }
      if (writer_->send(audio)) continue;
      std::lock_guard guard(shared.lock);
      shared.pending -= 1;
    }
    unsent_.push_back(std::move(audio));
  }
}

void StreamRecording::apply_written(uint32_t index, std::string text) {
  if (index < segments_.size()) segments_[index].written_text = std::move(text);
}

void StreamRecording::take_results() {
  std::vector<std::pair<uint32_t, std::string>> results;
  {
    std::lock_guard guard(writer_->shared().lock);
    results.swap(writer_->shared().results);
  }
  for (auto& [index, text] : results) apply_written(index, std::move(text));
}

std::expected<AppendProgress, EngineError> StreamRecording::append(std::span<const int16_t> samples) {
  // Checked before anything is stored, so a refused chunk leaves the recording unchanged.
  if (over_limit(samples_.size() + samples.size())) {
    return std::unexpected(EngineError{TooLong{engine_->limit_seconds}});
  }
  std::vector<float> chunk = to_floats(samples);
  samples_.insert(samples_.end(), chunk.begin(), chunk.end());
  decode_stream(chunk);
  feed_windows();
  credit_late_words();
  drain_segments();
  take_results();

  std::vector<std::string> settled, partial;
  for (Piece& piece : pieces()) {
    (piece.state == PieceState::Final ? settled : partial).push_back(std::move(piece.text));
  }
  AppendProgress progress;
  progress.settled = join_pieces(settled);
  progress.partial = join_pieces(partial);
  progress.text = join_pieces(std::vector<std::string>{progress.settled, progress.partial});
  uint64_t total = samples_.size();
  // Quiet runs from the furthest segment end: 48000 samples with max_end_ at 32000 give 16000
  // samples of quiet. The comparison keeps the unsigned difference from wrapping.
  progress.quiet = vad_->detected() ? 0.0f : seconds_of(total > max_end_ ? total - max_end_ : 0);
  progress.seconds = seconds_of(total);
  return progress;
}

std::vector<Piece> StreamRecording::pieces() const {
  std::vector<Piece> pieces;
  bool unbroken = true;
  for (const RecordedSegment& segment : segments_) {
    // A piece is final only if all segments before it are written too, so settled text grows at
    // its end. If segments 0 and 2 are written but 1 is not, the states are Final, Writing,
    // Writing.
    unbroken = unbroken && segment.written_text.has_value();
    Piece piece{unbroken ? *segment.written_text : clean_piece(segment.stream_text), segment.index,
                seconds_of(segment.start), unbroken ? PieceState::Final : PieceState::Writing};
    pieces.push_back(std::move(piece));
  }
  std::string live = clean_piece(std::string_view(stream_text_).substr(consumed_));
  if (!live.empty()) {
    pieces.push_back(
        {std::move(live), static_cast<uint32_t>(segments_.size()), seconds_of(last_end_), PieceState::Live});
  }
  return pieces;
}

std::expected<Finished, EngineError> StreamRecording::finish() {
  if (over_limit(samples_.size())) return std::unexpected(EngineError{TooLong{engine_->limit_seconds}});
  // The samples short of a whole window go in now, and the flush closes a segment still open, so
  // the drain below can take it.
  if (vad_fed_ < samples_.size()) vad_->accept(std::span<const float>(samples_).subspan(vad_fed_));
  vad_fed_ = samples_.size();
  vad_->flush();
  drain_segments();

  writer_->close_for_finish();
  {
    WriterShared& shared = writer_->shared();
    std::unique_lock guard(shared.lock);
    // Results are collected only after the wait for the pending segments; taken earlier, they
    // could lack the last ones.
    shared.written.wait(guard, [&] { return shared.pending == 0; });
  }
  take_results();
  OfflineRecognisers& recognisers = engine_->recognisers;
  for (SegmentAudio& audio : unsent_) {
    RecogniserGuard guard(recognisers.recogniser_lock);
    std::string text = write_down(recognisers, audio.samples, true, english_hotwords_);
    guard.unlock();
    apply_written(audio.index, std::move(text));
  }
  unsent_.clear();

  std::vector<std::string> texts;
  for (const RecordedSegment& segment : segments_) {
    if (segment.written_text && !segment.written_text->empty()) texts.push_back(*segment.written_text);
  }
  return Finished{join_pieces(texts), seconds_of(samples_.size())};
}

}  // namespace speech
