// The recording with previews: segment write-down on the request thread and
// the preview rule.
#include "engine/aed_recording.h"

#include <algorithm>

#include "engine/audio.h"
#include "engine/engine.h"
#include "text/text_helpers.h"
#include "text/write_down.h"

namespace speech {
namespace {

constexpr uint64_t kPreviewMaxSamples = 400000;  // 25 s
constexpr uint64_t kPreviewMinSamples = 19200;   // 1.2 s
constexpr auto kPreviewSpacing = std::chrono::milliseconds(500);

}  // namespace

AedRecording::AedRecording(std::shared_ptr<EngineInner> engine, std::unique_ptr<VoiceDetector> vad,
                           MonotonicClock clock)
    : engine_(std::move(engine)), vad_(std::move(vad)), clock_(std::move(clock)) {}

// The samples are kept before the length is checked, so once a recording is too long every later
// append and the finish report TooLong as well.
std::expected<AppendProgress, EngineError> AedRecording::append(std::span<const int16_t> samples) {
  samples_.reserve(samples_.size() + samples.size());
  // Dividing by 32768 maps the 16-bit range to -1.0 up to just below 1.0.
  for (int16_t s : samples) samples_.push_back(static_cast<float>(s) / 32768.0f);
  return recording_progress(false);
}

std::expected<Finished, EngineError> AedRecording::finish() {
  auto progress = recording_progress(true);
  if (!progress) return std::unexpected(progress.error());
  return Finished{std::move(progress->settled), progress->seconds};
}

void AedRecording::take_segments() {
  while (!vad_->empty()) {
    VoiceDetector::Segment segment = vad_->front();
    vad_->pop();
    uint64_t start = static_cast<uint64_t>(std::max<int64_t>(0, segment.start));
    // last_end_ follows the newest segment and is where the preview starts; max_end_ never moves
    // back and is what the quiet time counts from.
    last_end_ = start + segment.samples.size();
    max_end_ = std::max(max_end_, last_end_);
    waiting_.emplace_back(start, std::move(segment.samples));
    // The preview covered audio that now belongs to a finished segment, so keeping it would show
    // the same words twice.
    preview_.clear();
  }
}

void AedRecording::write_waiting(bool final) {
  if (waiting_.empty()) return;
  OfflineRecognisers& recognisers = engine_->recognisers;
  RecogniserGuard guard;
  // After finish there is no later append to pick up leftovers, so the final call waits for the
  // lock as long as it takes.
  if (final) {
    guard = RecogniserGuard(recognisers.recogniser_lock);
  } else {
    auto taken = lock_recognisers(recognisers);
    if (!taken) return;  // busy: a later append writes them down
    guard = std::move(*taken);
  }
  for (auto& [start, audio] : waiting_) {
    std::string text = write_down(recognisers, audio, true, "");
    // Segments with empty text use up a number too: if the second of three is empty, the texts
    // carry 0 and 2.
    uint32_t index = written_count_++;
    if (text.empty()) continue;
    texts_.push_back(std::move(text));
    indices_.push_back(index);
    starts_.push_back(start);
  }
  guard.unlock();
  waiting_.clear();
}

void AedRecording::preview() {
  const uint64_t total = samples_.size();
  const uint64_t from = std::min<uint64_t>(last_end_, total);
  const uint64_t pending = total - from;
  // Only the newest 25 s are decoded: with 480000 samples pending, 80000 are skipped.
  const uint64_t skip = pending > kPreviewMaxSamples ? pending - kPreviewMaxSamples : 0;
  if (pending - skip < kPreviewMinSamples) return;

  const auto now = clock_();
  if (last_preview_) {
    auto since = now > *last_preview_ ? now - *last_preview_ : std::chrono::steady_clock::duration::zero();
    // The wait counts from the end of the last preview and lasts at least as long as that decode
    // took. After one of 800 ms the next comes 800 ms later at the earliest, so previews fill at
    // most about half the time.
    auto spacing = std::max<std::chrono::steady_clock::duration>(preview_took_, kPreviewSpacing);
    if (since < spacing) return;
  }
  OfflineRecognisers& recognisers = engine_->recognisers;
  // A preview can be done without, so it never waits for the lock; the earlier text stays on show.
  RecogniserGuard guard(recognisers.recogniser_lock, std::try_to_lock);
  if (!guard.owns_lock()) return;
  preview_ = write_down(recognisers, std::span<const float>(samples_).subspan(from + skip), false, "");
  const auto ended = clock_();
  preview_took_ = ended - now;
  last_preview_ = ended;
}

std::expected<AppendProgress, EngineError> AedRecording::recording_progress(bool final) {
  if (exceeds_recording_limit(samples_.size(), engine_->limit_seconds)) {
    return std::unexpected(EngineError{TooLong{engine_->limit_seconds}});
  }
  const size_t window = static_cast<size_t>(engine_->vad_config.window_size);
  // Only whole windows are fed while recording. With a window of 512, 1000 samples feed one and
  // leave 488 for a later append, or for the final call, which feeds the short rest and flushes.
  while (vad_fed_ + window <= samples_.size()) {
    vad_->accept(std::span<const float>(samples_).subspan(vad_fed_, window));
    vad_fed_ += window;
  }
  if (final) {
    if (vad_fed_ < samples_.size()) vad_->accept(std::span<const float>(samples_).subspan(vad_fed_));
    vad_fed_ = samples_.size();
    vad_->flush();
  }
  // Must come before the preview, because it moves last_end_ past the finished segments.
  take_segments();
  write_waiting(final);

  bool speaking = false;
  if (final) {
    preview_.clear();
  } else if (vad_->detected()) {
    speaking = true;
    preview();
  }

  AppendProgress progress;
  progress.settled = join_pieces(texts_);
  const uint64_t total = samples_.size();
  progress.quiet = speaking ? 0.0f : seconds_of(total > max_end_ ? total - max_end_ : 0);
  progress.text = join_pieces(std::vector<std::string>{progress.settled, preview_});
  progress.partial = preview_;
  progress.seconds = seconds_of(total);
  return progress;
}

std::vector<Piece> AedRecording::pieces() const {
  std::vector<Piece> pieces;
  for (size_t i = 0; i < texts_.size(); ++i) {
    pieces.push_back({texts_[i], indices_[i], seconds_of(starts_[i]), PieceState::Final});
  }
  // The live piece takes the number that the next segment written down will get.
  if (!preview_.empty()) pieces.push_back({preview_, written_count_, seconds_of(last_end_), PieceState::Live});
  return pieces;
}

}  // namespace speech
