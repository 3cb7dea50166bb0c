// One dictation while it is spoken: audio goes in chunk by chunk, the text so
// far and its pieces come out, and finishing gives the final text written
// down by the offline recognisers. Two kinds: on the streaming recogniser
// (live "stream") or with previews by the AED recogniser (live "aed").
//
// A Recording is used by one thread at a time (the request thread that has
// taken it out of its entry); it may be moved between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/engine_error.h"

namespace speech {

enum class PieceState : uint8_t { Final = 0, Writing = 1, Live = 2 };

// One piece of the text so far.
struct Piece {
  std::string text;
  uint32_t index = 0;  // segment number; for the live piece, the number of the next segment
  float start = 0;     // seconds from the start of the recording
  PieceState state = PieceState::Final;
  bool operator==(const Piece&) const = default;
};

struct Finished {
  std::string text;
  float seconds = 0;
};

struct AppendProgress {
  std::string text;     // settled and partial joined
  std::string settled;  // written down by the offline recognisers
  std::string partial;  // not yet written down
  float seconds = 0;    // all samples so far / 16000
  float quiet = 0;      // seconds since the end of the last speech; 0 while speech is heard
};

// The owned state of one kind of recording.
class RecordingState {
 public:
  virtual ~RecordingState() = default;
  virtual std::expected<AppendProgress, EngineError> append(std::span<const int16_t> samples) = 0;
  virtual std::vector<Piece> pieces() const = 0;
  virtual bool is_streaming() const = 0;
  virtual std::expected<Finished, EngineError> finish() = 0;
};

class Recording {
 public:
  explicit Recording(std::unique_ptr<RecordingState> state) : state_(std::move(state)) {}

  std::expected<AppendProgress, EngineError> append(std::span<const int16_t> samples) {
    return state_->append(samples);
  }
  std::vector<Piece> pieces() const { return state_->pieces(); }
  bool is_streaming() const { return state_->is_streaming(); }
  // Consumes the recording, also when it fails.
  std::expected<Finished, EngineError> finish() && {
    std::unique_ptr<RecordingState> state = std::move(state_);
    return state->finish();
  }

 private:
  std::unique_ptr<RecordingState> state_;
};

struct EngineInner;

// A recording on the engine's streaming recogniser when it has one, else one
// with previews; the phrases become the English recogniser's hotwords.
std::expected<Recording, EngineError> open_recording(const std::shared_ptr<EngineInner>& engine,
                                                     std::span<const std::string> phrases);

}  // namespace speech
