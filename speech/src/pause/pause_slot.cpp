// The pause tidy-up worker, its two waits and the hand-over of its outcome.
#include "pause/pause_slot.h"

#include "cancel/cancellable_lock.h"
#include "common/detached_thread.h"
#include "tidy/prompts.h"

namespace speech {

// The closure owns the context, so the pass can go on after the caller's copy is gone.
// `fast_model` is dereferenced unchecked and must be set.
std::shared_ptr<const PauseTidyCall> make_pause_tidy_call(SpaceContext context) {
  return std::make_shared<const PauseTidyCall>(
      [context = std::move(context)](const std::string& text, const CancelTokenPtr& cancel) {
        return tidy_pass(*context.fast_model, REWRITE_PROMPT, text, context, true, cancel);
      });
}

void pause_tidy_worker(std::shared_ptr<const PauseTidyCall> call, PauseSlotPtr slot) {
  TidyOutcome outcome = (*call)(slot->source, slot->token);
  {
    // Taken only after the pass has ended, so waiters can get the lock and sleep while the model
    // works.
    std::lock_guard guard(slot->lock);
    slot->outcome = std::move(outcome);
  }
  slot->outcome_ready.notify_all();
}

std::expected<void, std::error_code> start_pause_tidy(std::shared_ptr<const PauseTidyCall> call, PauseSlotPtr slot) {
  return common::start_detached_thread("speech-pause-tidy", [call = std::move(call), slot = std::move(slot)]() mutable {
    pause_tidy_worker(std::move(call), std::move(slot));
  });
}

// Waiters sleep until the outcome is stored or their own request is
// cancelled, whatever the number of them: nobody wakes to look.
TidyOutcome wait_pause_outcome(PauseSlot& slot, const CancelTokenPtr& cancel) {
  CancellableLock held(slot.lock, slot.outcome_ready, {cancel.get()});
  bool passed_on = false;  // the request's cancellation, handed to the pass
  for (;;) {
    // Tested before the cancellation: an outcome already stored is returned even to a cancelled
    // request. It is copied because other waiters read the same slot.
    if (slot.outcome) return *slot.outcome;
    // Cancelling only asks the pass to end; the loop then goes on waiting for the worker's
    // outcome, and the flag keeps later wake-ups from cancelling again.
    if (!passed_on && is_cancelled(cancel.get())) {
      slot.token->cancel();
      passed_on = true;
    }
    slot.outcome_ready.wait(held.guard());
  }
}

std::optional<TidyOutcome> accepted_pause_outcome(PauseSlot& slot) {
  TidyOutcome outcome = wait_pause_outcome(slot, nullptr);
  if (outcome.verdict) return std::nullopt;
  return outcome;
}

void take_finished_pause(std::optional<LastPause>& last_pause, PauseSlotPtr& pending_pause) {
  if (!pending_pause) return;
  std::optional<TidyOutcome> outcome;
  {
    std::lock_guard guard(pending_pause->lock);
    if (!pending_pause->outcome) return;
    outcome = *pending_pause->outcome;
  }
  if (!outcome->verdict) last_pause = LastPause{pending_pause->source, std::move(*outcome)};
  // The guard's block has ended by now: this may be the last reference, and freeing the slot
  // destroys its mutex.
  pending_pause.reset();
}

// A rejected outcome for "hello world" gives back "hello world" as both text and heard, with
// tidied false.
TidyReply tidy_reply(std::string_view source, const TidyOutcome& outcome) {
  bool accepted = is_accepted(outcome);
  return TidyReply{accepted ? outcome.text : std::string(source), std::string(source), accepted};
}

}  // namespace speech
