// The tidy-up after a pause: one rewrite pass of the text so far runs on a
// "speech-pause-tidy" thread and leaves its outcome in a shared slot, so that
// several tidy requests for one text share the pass, newer text cancels an
// older pass, and the finish can take an accepted outcome over.
//
// Lock order: a recording's entry → a slot's `lock` → the slot's token's
// lock; a waiting request's token's lock → a slot's `lock` (the request's
// cancellation wakes the waiter). The worker takes only the slot's lock, and
// only to store the outcome.
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cancel/cancel_token.h"
#include "common/json.h"
#include "tidy/space_context.h"
#include "tidy/tidy_pass.h"

namespace speech {

// One pause tidy-up, shared by the recording that started it, its worker and
// every operation waiting on it. Running until `outcome` is stored, ended after.
struct PauseSlot {
  explicit PauseSlot(std::string source) : source(std::move(source)) {}

  const std::string source;                          // the trimmed text so far being tidied
  const CancelTokenPtr token = CancelToken::make();  // cancels the pass
  std::mutex lock;                                   // guards outcome
  std::optional<TidyOutcome> outcome;                // stored once by the worker
  std::condition_variable outcome_ready;             // all waiters woken once it is stored
};

using PauseSlotPtr = std::shared_ptr<PauseSlot>;

// The pass to run on a text: made with its own copy of a recording's space.
using PauseTidyCall = std::function<TidyOutcome(const std::string& text, const CancelTokenPtr& cancel)>;

// The rewrite pass with REWRITE_PROMPT and the context's fast model.
std::shared_ptr<const PauseTidyCall> make_pause_tidy_call(SpaceContext context);

// The body of a "speech-pause-tidy" thread: runs the call on the slot's
// source and stores the outcome.
void pause_tidy_worker(std::shared_ptr<const PauseTidyCall> call, PauseSlotPtr slot);

// Starts pause_tidy_worker on a detached "speech-pause-tidy" thread; the error
// when no thread can be started.
std::expected<void, std::error_code> start_pause_tidy(std::shared_ptr<const PauseTidyCall> call, PauseSlotPtr slot);

// Waits asleep until the worker stores its outcome and returns a copy; when
// `cancel` (may be null) is cancelled meanwhile, cancels the slot's token.
TidyOutcome wait_pause_outcome(PauseSlot& slot, const CancelTokenPtr& cancel);

// The slot's outcome once it ends, only when it was accepted.
std::optional<TidyOutcome> accepted_pause_outcome(PauseSlot& slot);

// The last accepted pause tidy-up and the text it was made from.
struct LastPause {
  std::string source;
  TidyOutcome outcome;
};

// Under the recording entry's lock: an ended pending slot leaves the
// recording, and its outcome becomes `last_pause` when it was accepted.
void take_finished_pause(std::optional<LastPause>& last_pause, PauseSlotPtr& pending_pause);

// The result of op tidy.
struct TidyReply {
  std::string text;   // the outcome's text when accepted, else the source
  std::string heard;  // the source
  bool tidied = false;
  bool operator==(const TidyReply&) const = default;
};

TidyReply tidy_reply(std::string_view source, const TidyOutcome& outcome);

// Accepted: tidied, and no verdict.
inline bool is_accepted(const TidyOutcome& outcome) { return outcome.tidied && !outcome.verdict; }

}  // namespace speech
