// The two library objects a recording owns, as narrow interfaces: its own
// voice-activity detector and its stream of the streaming recogniser. The
// sherpa-onnx versions are made here; tests script them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/sherpa_handles.h"
#include "engine/vad_pool.h"

namespace speech {

struct StreamingModel;

// A recording's voice-activity detector; used by one thread at a time.
class VoiceDetector {
 public:
  struct Segment {
    int64_t start = 0;  // first sample, as the detector reports it (may be negative)
    std::vector<float> samples;
  };
  virtual ~VoiceDetector() = default;
  virtual void accept(std::span<const float> samples) = 0;
  // Speech is heard now.
  virtual bool detected() = 0;
  // True when no finished segment is held.
  virtual bool empty() = 0;
  // The oldest finished segment; only when not empty.
  virtual Segment front() = 0;
  virtual void pop() = 0;
  // Turns the buffered speech into a last segment.
  virtual void flush() = 0;
};

// A recording's stream of the streaming recogniser. Every call happens under
// the model's `streaming_lock`, which the caller holds.
class LiveStream {
 public:
  virtual ~LiveStream() = default;
  virtual void accept(std::span<const float> samples) = 0;
  // Decodes while the stream is ready.
  virtual void decode() = 0;
  // The latest full text; empty when the result cannot be read.
  virtual std::string text() = 0;
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

std::unique_ptr<VoiceDetector> sherpa_voice_detector(PooledVad detector);
// Null when the library gives no stream.
std::unique_ptr<LiveStream> sherpa_live_stream(const StreamingModel& model);

}  // namespace speech
