// The six recording operations and their owner rule, limits and locking.
#include "service/recording_ops.h"

#include <set>

#include "common/detached_thread.h"
#include "common/hex.h"
#include "common/random.h"
#include "common/unicode.h"
#include "engine/audio.h"
#include "engine/engine.h"
#include "service/service.h"
#include "text/text_helpers.h"
#include "tidy/prompts.h"

namespace speech {
namespace {

// Counts passes started, not requests: op tidy checks it only after it has failed to answer from
// the kept outcome or to join a pending pass.
constexpr std::uint64_t kMaxPauses = 30;

// LoadFailed must be the only alternative left at the last line, since std::get throws on any
// other.
ServiceError map_engine_error(const EngineError& error) {
  if (const auto* too_long = std::get_if<TooLong>(&error)) return ServiceError::too_long(too_long->limit_seconds);
  if (std::holds_alternative<WritersBusy>(error)) return ServiceError::busy();
  return ServiceError::unavailable(std::get<LoadFailed>(error).reason);
}

// 16 random bytes give 32 hex digits.
std::string new_recording_id() {
  std::vector<std::uint8_t> bytes = common::random_bytes(16);
  return common::hex_string(bytes);
}

// The pieces to answer when the recording shows none: its settled and partial texts.
std::vector<Piece> fallback_pieces(const AppendProgress& progress) {
  // The partial text keeps index 1 even when nothing is settled, so a piece's index tells settled
  // from live text.
  std::vector<Piece> pieces;
  if (!progress.settled.empty()) pieces.push_back({progress.settled, 0, 0.0f, PieceState::Final});
  if (!progress.partial.empty()) pieces.push_back({progress.partial, 1, 0.0f, PieceState::Live});
  return pieces;
}

// The key under which two phrases count as one: lower-cased, white space collapsed.
std::string phrase_key(std::string_view trimmed) { return collapse_white_space(common::unicode::to_lower(trimmed)); }

// Op finish's pause outcome, with the entry unlocked on entry and exit.
std::optional<TidyOutcome> pause_outcome_for(RecordingEntry& entry, const std::string& text, bool tidy) {
  std::unique_lock guard(entry.lock);
  // Without a tidy-up, or with nothing said, no pause result can be used, so a pass still under
  // way is stopped here.
  if (!tidy || text.empty()) {
    cancel_pause(entry);
    return std::nullopt;
  }
  // Comes before the comparison, so that a pass which has ended but was not yet taken over can be
  // found in last_pause.
  take_finished_pause(entry.last_pause, entry.pending_pause);
  if (entry.last_pause && entry.last_pause->source == text) return entry.last_pause->outcome;
  PauseSlotPtr slot = std::move(entry.pending_pause);
  if (!slot) return std::nullopt;
  // A pause result counts only for exactly the final text. If the pause tidied "words" and the
  // recording ended as "words words", the pass is cancelled and the finish starts without an
  // outcome.
  if (slot->source != text) {
    slot->token->cancel();
    return std::nullopt;
  }
  // The entry has left the table; the worker never takes an entry's lock.
  return accepted_pause_outcome(*slot);
}

// A recording taken out of its entry while an append works on it; it goes
// back into the entry, and the entry is touched, on every path, so that a
// failing append never leaves the recording taken.
class RecordingLoan {
 public:
  // With the entry locked and its recording present.
  RecordingLoan(RecordingEntry& entry, Service& service)
      : entry_(entry), service_(service), recording_(std::move(*entry.recording)) {
    // Moving out of an optional leaves it engaged. Without the reset, another append or a finish
    // would see a recording here and work on the moved-from one instead of answering busy.
    entry_.recording.reset();
    entry_.touched = service_.now();
  }
  // Acts only when give_back was not reached, as when the engine throws. It locks the entry
  // itself, so the caller must have unlocked it by then; append does so right after making the
  // loan.
  ~RecordingLoan() {
    if (!recording_) return;
    std::lock_guard guard(entry_.lock);
    put_back();
  }
  RecordingLoan(const RecordingLoan&) = delete;
  RecordingLoan& operator=(const RecordingLoan&) = delete;

  // Valid only until give_back, which empties the loan.
  Recording& recording() { return *recording_; }
  // Puts the recording back; the entry stays locked through `guard`.
  void give_back(std::unique_lock<std::mutex>& guard) {
    // `guard` must be the entry's own lock and not held on entry: locking it twice throws.
    guard.lock();
    put_back();
  }

 private:
  // With the entry locked. The reset marks the loan as returned, which is what the destructor
  // tests. Touching the entry again means the time spent decoding does not count as idle.
  void put_back() {
    entry_.recording = std::move(recording_);
    recording_.reset();
    entry_.touched = service_.now();
  }

  RecordingEntry& entry_;
  Service& service_;
  std::optional<Recording> recording_;
};

// Cancels the entry's pending pause tidy-up when a finish ends without its
// result, however it ends.
class PauseCancelGuard {
 public:
  explicit PauseCancelGuard(RecordingEntry& entry) : entry_(entry) {}
  // Locks the entry, so it must not run while the same thread holds that lock.
  ~PauseCancelGuard() {
    if (!armed_) return;
    std::lock_guard guard(entry_.lock);
    cancel_pause(entry_);
  }
  PauseCancelGuard(const PauseCancelGuard&) = delete;
  PauseCancelGuard& operator=(const PauseCancelGuard&) = delete;
  // Called once the engine has finished successfully; from then on pause_outcome_for decides
  // whether the pending pass is used or cancelled.
  void dismiss() { armed_ = false; }

 private:
  RecordingEntry& entry_;
  bool armed_ = true;
};

}  // namespace

// Takes the entry's lock, which is not recursive, so a caller must not hold it already.
bool is_owned_by(RecordingEntry& entry, const std::string& owner) {
  std::lock_guard guard(entry.lock);
  return entry.owner == owner;
}

// An unknown id and another owner's id get the same answer, so a caller cannot learn that an id is
// in use. The returned pointer keeps the entry alive even if another request removes it from the
// table meanwhile.
std::expected<std::shared_ptr<RecordingEntry>, ServiceError> find_recording(Service& service, const std::string& id,
                                                                            const std::string& owner) {
  service.sweep_recordings();
  std::shared_ptr<RecordingEntry> entry = service.recordings().find(id);
  if (!entry || !is_owned_by(*entry, owner)) return std::unexpected(ServiceError::not_open());
  return entry;
}

// The order decides which spelling survives: with the team term "Sentry" and the own term
// "sentry", both have the key "sentry" and only the team's spelling is kept. The heard side of a
// pair is not a hotword.
std::vector<std::string> hotword_phrases(const SpaceContext& context) {
  std::vector<std::string> phrases;
  std::set<std::string> seen;
  auto add = [&](std::string_view text) {
    std::string_view trimmed = common::unicode::trim(text);
    if (trimmed.empty()) return;
    if (seen.insert(phrase_key(trimmed)).second) phrases.emplace_back(trimmed);
  };
  for (const std::string& term : context.team) add(term);
  for (const std::string& term : context.mine) add(term);
  for (const HeardMeant& pair : context.pairs) add(pair.meant);
  return phrases;
}

// Takes both arguments by value because the thread can outlive the request that started it. The
// model must not be null.
void warm_up_worker(std::string prompt, std::shared_ptr<FastModel> fast_model) { fast_model->warm(prompt); }

namespace ops {

// The turn is held until the return, so a second open by the same owner waits through the engine
// load too and then closes the recording made here.
std::expected<std::string, ServiceError> open(Service& service, const std::string& owner, SpaceContext context) {
  OwnerTurns::Turn turn = service.open_turns().wait_turn(owner);
  service.sweep_recordings();
  std::vector<std::string> earlier =
      service.recordings().ids_where([&](RecordingEntry& entry) { return entry.owner == owner; });
  for (const std::string& id : earlier) service.remove_recording(id);
  // Refuses early, before an engine is loaded for nothing. It comes after the owner's earlier
  // recordings are closed, so those do not count against this open.
  if (service.recordings().size() >= service.settings().max_open)
    return std::unexpected(ServiceError::too_many_streams());

  auto engine = service.ensure_engine();
  if (!engine) return std::unexpected(engine.error());
  auto recording = (*engine)->open_with_phrases(hotword_phrases(context));
  if (!recording) return std::unexpected(ServiceError::unavailable(describe_engine_error(recording.error())));

  // The warm-up only saves time: the recording opens without it.
  (void)common::start_detached_thread({}, [prompt = system_prompt(REWRITE_PROMPT, context),
                                           model = context.fast_model]() mutable { warm_up_worker(prompt, model); });

  // Read after the engine is ready, so a slow load does not age the recording.
  MonotonicTime now = service.now();
  std::string id = new_recording_id();
  auto entry = std::make_shared<RecordingEntry>();
  entry->owner = owner;
  entry->recording.emplace(std::move(*recording));
  entry->created = entry->touched = now;
  // Moved last: the hotwords and the warm-up prompt above still read it.
  entry->context = std::move(context);
  // Opens by other owners may have filled the table since the check above, so room is checked
  // again as part of the insertion. On failure the new entry and its recording are dropped.
  if (!service.recordings().insert_if_room(id, std::move(entry), service.settings().max_open)) {
    return std::unexpected(ServiceError::too_many_streams());
  }
  return id;
}

std::expected<AppendReply, ServiceError> append(Service& service, const std::string& id, const std::string& owner,
                                                std::span<const int16_t> samples) {
  auto found = find_recording(service, id, owner);
  if (!found) return std::unexpected(found.error());
  RecordingEntry& entry = **found;

  std::unique_lock guard(entry.lock);
  // The limit covers the whole recording, not one chunk, and going over it closes the recording.
  // The entry is unlocked before the removal because the table's lock comes first in the lock
  // order.
  if (exceeds_recording_limit(entry.samples_so_far + samples.size(), service.settings().recording_limit)) {
    guard.unlock();
    service.remove_recording(id);
    return std::unexpected(ServiceError::too_long(service.settings().recording_limit));
  }
  if (!entry.recording) return std::unexpected(ServiceError::busy());
  RecordingLoan loan(entry, service);
  // Unlocked while the engine decodes, so a second append or a finish is told busy at once instead
  // of blocking.
  guard.unlock();

  auto progress = loan.recording().append(samples);

  loan.give_back(guard);
  // An error the engine returns ends the recording, unlike an exception, after which the loan puts
  // it back and it stays open.
  if (!progress) {
    guard.unlock();
    service.remove_recording(id);
    return std::unexpected(map_engine_error(progress.error()));
  }
  entry.samples_so_far += samples.size();
  // Copied here because the settled text is moved into the reply further down. Op tidy reads this
  // copy, so a pause never has to touch the recording.
  entry.text_so_far = progress->settled;
  service.touch_engine();
  AppendReply reply;
  reply.parts = entry.recording->pieces();
  // Must come before the moves below, which empty the texts it reads.
  if (reply.parts.empty()) reply.parts = fallback_pieces(*progress);
  reply.live = entry.recording->is_streaming();
  reply.text = std::move(progress->text);
  reply.settled = std::move(progress->settled);
  reply.partial = std::move(progress->partial);
  reply.seconds = progress->seconds;
  reply.quiet = progress->quiet;
  return reply;
}

std::expected<TidyReply, ServiceError> tidy(Service& service, const std::string& id, const std::string& owner,
                                            const CancelTokenPtr& cancel) {
  auto found = find_recording(service, id, owner);
  if (!found) return std::unexpected(found.error());
  RecordingEntry& entry = **found;

  PauseSlotPtr slot;
  {
    std::lock_guard guard(entry.lock);
    // Built under the lock because it reads the entry's context.
    std::shared_ptr<const PauseTidyCall> call = make_pause_tidy_call(entry.context);
    take_finished_pause(entry.last_pause, entry.pending_pause);
    const std::string t(common::unicode::trim(entry.text_so_far));
    if (t.empty()) return TidyReply{"", "", false};
    // The same text was already tidied: answers without asking the model or using up a pause.
    if (entry.last_pause && entry.last_pause->source == t) {
      return tidy_reply(entry.last_pause->source, entry.last_pause->outcome);
    }
    if (entry.pending_pause && entry.pending_pause->source == t) {
      // A request for the text already being tidied waits on the same slot, so both get one answer
      // from one question.
      slot = entry.pending_pause;
    } else {
      // Checked before the older pass is cancelled, so a refused request leaves that pass running.
      if (entry.pause_count >= kMaxPauses) return std::unexpected(ServiceError::too_many_pauses());
      if (PauseSlotPtr older = std::move(entry.pending_pause)) older->token->cancel();
      // Counted before the start, so a pass that fails to start still uses up one pause.
      entry.pause_count += 1;
      slot = std::make_shared<PauseSlot>(t);
      if (auto started = start_pause_tidy(std::move(call), slot); !started)
        return std::unexpected(ServiceError::unavailable(started.error().message()));
      entry.pending_pause = slot;
    }
  }
  // Waits with the entry unlocked, so appends go on meanwhile and newer speech can replace this
  // pass.
  TidyOutcome outcome = wait_pause_outcome(*slot, cancel);
  // Reached when a newer text or a finish cancelled the pass, and also when the request's own
  // token was cancelled.
  if (outcome.verdict && outcome.verdict->kind == Verdict::Kind::Cancelled) {
    return std::unexpected(ServiceError::superseded());
  }
  return tidy_reply(slot->source, outcome);
}

std::expected<FinishResult, ServiceError> finish(Service& service, const std::string& id, const std::string& owner,
                                                 bool tidy) {
  auto found = find_recording(service, id, owner);
  if (!found) return std::unexpected(found.error());
  std::shared_ptr<RecordingEntry> entry = std::move(*found);

  std::optional<Recording> recording;
  SpaceContext context;
  {
    std::lock_guard guard(entry->lock);
    // An append or another finish has the recording; the entry stays in the table, so the client
    // can try again.
    if (!entry->recording) return std::unexpected(ServiceError::busy());
    recording = std::move(entry->recording);
    entry->recording.reset();
    context = entry->context;
  }
  service.recordings().take_if_same(id, entry);

  // From here to the dismissal, a failed or throwing finish cancels the pending pass. The id has
  // already left the table, so nobody could fetch that result any more.
  PauseCancelGuard pause_guard(*entry);
  auto finished = std::move(*recording).finish();
  if (!finished) return std::unexpected(map_engine_error(finished.error()));
  pause_guard.dismiss();
  service.touch_engine();
  std::optional<TidyOutcome> pause = pause_outcome_for(*entry, finished->text, tidy);
  return tidy_dictation(context, finished->text, finished->seconds, tidy, std::move(pause));
}

std::expected<void, ServiceError> cancel(Service& service, const std::string& id, const std::string& owner) {
  auto found = find_recording(service, id, owner);
  if (!found) return std::unexpected(found.error());
  // Lets go of this call's hold on the entry before the removal. An append still decoding keeps
  // its own and ends normally, on an entry no longer in the table.
  found->reset();
  service.remove_recording(id);
  return {};
}

std::expected<FinishResult, ServiceError> transcribe(Service& service, std::span<const int16_t> samples, bool tidy,
                                                     const SpaceContext& context) {
  // Both input checks come before the engine, so a bad request never causes a load.
  if (samples.empty()) return std::unexpected(ServiceError::empty());
  if (exceeds_recording_limit(samples.size(), service.settings().recording_limit)) {
    return std::unexpected(ServiceError::too_long(service.settings().recording_limit));
  }
  auto engine = service.ensure_engine();
  if (!engine) return std::unexpected(engine.error());
  auto transcript = (*engine)->transcribe(samples);
  if (!transcript) return std::unexpected(map_engine_error(transcript.error()));
  // Drops this call's hold on the engine before the tidy-up, which may wait long for the fast
  // model and needs no recogniser.
  engine->reset();
  service.touch_engine();
  return tidy_dictation(context, transcript->text, transcript->seconds, tidy, std::nullopt);
}

}  // namespace ops
}  // namespace speech
