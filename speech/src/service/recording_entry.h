// One open recording as the Service keeps it in its table, with what the
// recording operations track between requests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/recording.h"
#include "pause/pause_slot.h"
#include "service/monotonic_time.h"
#include "tidy/space_context.h"

namespace speech {

// Shared by the table and by every operation that has found it; guarded by
// `lock`, which is taken after the table's lock and before the engine slot's,
// a PauseSlot's lock or a CancelToken's lock.
struct RecordingEntry {
  std::mutex lock;
  std::string owner;                   // compared byte for byte; never changes
  std::optional<Recording> recording;  // absent while an append or the finish has taken it out
  MonotonicTime created;
  MonotonicTime touched;
  std::uint64_t samples_so_far = 0;  // samples taken by successful appends
  std::string text_so_far;           // the settled text of the last successful append
  SpaceContext context;
  std::uint64_t pause_count = 0;  // pause tidy-ups started, at most 30
  PauseSlotPtr pending_pause;     // under way, or ended and not yet taken over
  std::optional<LastPause> last_pause;
};

// With the entry locked: takes its pending pause tidy-up out and cancels it.
inline void cancel_pause(RecordingEntry& entry) {
  if (PauseSlotPtr slot = std::move(entry.pending_pause)) slot->token->cancel();
}

}  // namespace speech
