// One open recording as the Service keeps it in its table.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "cancel/cancel_token.h"
#include "service/engine_slot.h"

namespace speech {

class Recording;  // engine/recording.h

// Shared by the table and by every operation that has found it; guarded by
// `lock`, which is taken after the table's lock and before the engine slot's.
struct RecordingEntry {
  std::mutex lock;
  std::string owner;
  std::shared_ptr<Recording> recording;  // absent while an append has taken it out
  MonotonicTime created;
  MonotonicTime touched;
  // The cancel token of the pending pause tidy-up, when one is under way.
  CancelTokenPtr pending_pause;
};

}  // namespace speech
