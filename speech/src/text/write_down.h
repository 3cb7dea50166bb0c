// Segment write-down: the only path by which final text is made, with the two
// offline recognisers that every recording and transcription share, and the
// lock that serialises them.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "text/offline_recogniser.h"

namespace speech {

// The offline recognisers of one engine. `recogniser_lock` guards every use
// of `aed` and `english`; `lock_waiters` counts the callers of
// lock_recognisers waiting for it (not the holder).
struct OfflineRecognisers {
  std::unique_ptr<OfflineRecogniser> aed;
  std::unique_ptr<OfflineRecogniser> english;  // absent only in tests
  std::mutex recogniser_lock;
  std::atomic<uint32_t> lock_waiters{0};
};

using RecogniserGuard = std::unique_lock<std::mutex>;

// Why the recognisers could not be had: two callers already wait for them.
enum class WriteDownError { WritersBusy };

// Takes the lock at once when free, else waits unless two callers already
// wait, in which case it fails with WritersBusy and leaves the count alone.
std::expected<RecogniserGuard, WriteDownError> lock_recognisers(OfflineRecognisers& recognisers);

// Writes one run of samples down. The caller holds `recogniser_lock`.
std::string write_down(OfflineRecognisers& recognisers, std::span<const float> samples, bool english_allowed,
                       const std::string& hotwords);

// Writes the segments down in order (English allowed, no hotwords) and gives
// the non-empty texts. The caller holds `recogniser_lock`.
std::vector<std::string> write_down_all(OfflineRecognisers& recognisers, std::span<const std::vector<float>> segments);

}  // namespace speech
