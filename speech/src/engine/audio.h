// The audio the whole service speaks: mono samples at 16 kHz, and how long a
// recording may be.
#pragma once

#include <cstdint>

namespace speech {

inline constexpr int32_t kSampleRate = 16000;

// Seconds of `samples` samples, as the service counts them (32-bit float).
inline float seconds_of(std::uint64_t samples) { return static_cast<float>(samples) / static_cast<float>(kSampleRate); }

// A recording, or a transcription, may hold its limit plus three seconds of
// audio; exactly that much passes.
inline bool exceeds_recording_limit(std::uint64_t samples, uint32_t limit_seconds) {
  return seconds_of(samples) > static_cast<float>(limit_seconds + 3);
}

}  // namespace speech
