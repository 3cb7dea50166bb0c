/*
 * Works out the state of each model set from its downloader, its record and its folder, and checks
 * installed files on a background thread when a caller asks for it. verification_pending answers
 * at once with a status, runs at most one check per downloader at a time, and remembers a failed
 * check for the retry time. The running flags and the errors are shared between callers and check
 * threads under verifying_lock_.
 */
#include "service/model_sets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/detached_thread.h"
#include "download/download_set.h"
#include "engine/engine_error.h"

namespace speech {

namespace {

namespace fs = std::filesystem;

std::unique_ptr<Downloader> current_downloader(const Settings& s, FreeSpaceProbe probe) {
  // The previous set's installed files may stand in for the current set's.
  std::vector<Manifest> others;
  if (s.previous && s.previous->set != s.manifest.set) others.push_back(*s.previous);
  return std::make_unique<Downloader>(s.root, s.manifest, s.base_url, std::move(others), s.fetcher, probe);
}

std::unique_ptr<Downloader> previous_downloader(const Settings& s, FreeSpaceProbe probe) {
  if (!s.previous) return nullptr;
  // The empty list means that no other set's files are offered to fill the previous set.
  return std::make_unique<Downloader>(s.root, *s.previous, s.base_url, std::vector<Manifest>{}, s.fetcher, probe);
}

}  // namespace

ModelSets::ModelSets(const Settings& settings, FreeSpaceProbe free_space_probe, const MonotonicClock& clock)
    : clock_(clock),
      verify_retry_(settings.verify_retry),
      current_(current_downloader(settings, free_space_probe)),
      previous_(previous_downloader(settings, free_space_probe)) {}

// The order decides the answer: the downloader's own running work comes first, then a matching
// record, then progress reported by read_other_progress, and only then damage. A damaged set with
// such progress therefore shows as Downloading, not Damaged.
SetStateReading ModelSets::set_state(Downloader& d) {
  DownloadState state = d.state();
  if (state.kind == DownloadState::Kind::Downloading) return {SetState::Downloading, state.done, state.total};
  if (state.kind == DownloadState::Kind::Verifying) return {SetState::Unverified};
  SetRecord record = d.record();
  SetRecord::Verdict verdict = record.verdict();
  if (verdict == SetRecord::Verdict::Matches) {
    if (auto refused = d.refusal(record)) return SetStateReading::refused(refused_set_message(d.manifest, *refused));
    // A load that never ended leaves the record's word in doubt until the set has been read whole.
    return {d.unfinished_loads().empty() ? SetState::Installed : SetState::Unverified};
  }
  if (auto other = read_other_progress(d)) return {SetState::Downloading, other->done, other->total};
  if (verdict == SetRecord::Verdict::Damaged) return {SetState::Damaged, 0, 0, record.damaged()};
  // With the error code, a folder that cannot be looked at gives false instead of throwing, and so
  // counts as Missing.
  std::error_code error;
  return {fs::is_directory(d.set_dir(), error) ? SetState::Unverified : SetState::Missing};
}

// Names only the first damaged file: for "a.txt" and "b.txt" the text says "a.txt is damaged", and
// for an empty list "a file is damaged".
std::string damaged_set_message(const SetStateReading& reading) {
  std::string first = reading.damaged.empty() ? std::string("a file") : reading.damaged.front();
  return describe_load_failure(first + " is damaged");
}

// The library's own error text wins when there is one; otherwise the text gives the count of
// stopped loads, for example "during 3 loads of" and the set's name.
std::string refused_set_message(const Manifest& manifest, const LibraryVerdict& verdict) {
  if (!verdict.error.empty()) return verdict.error;
  return describe_load_failure("the recognition library ended the speech service during " +
                               std::to_string(verdict.stopped_loads) + " loads of " + manifest.set +
                               " in a row; downloading the speech model again gives it a new attempt");
}

std::uint64_t ModelSets::packed_still_needed(const SetStateReading& current) {
  std::uint64_t sum = 0;
  for (const SetFile& f : current_->manifest.files) {
    // In a damaged set the files not listed as damaged stay in place and cost nothing. If one of
    // two files is damaged and its parts are 40 and 10 bytes packed, the sum is 50.
    if (current.state == SetState::Damaged &&
        std::find(current.damaged.begin(), current.damaged.end(), f.path) == current.damaged.end())
      continue;
    // A reusable copy that is not vouched for is still counted in full, since it may have to be
    // fetched after all.
    auto found = find_reusable(*current_, f);
    if (found && found->vouched) continue;
    for (const Part& p : f.parts) sum += p.packed;
  }
  return sum;
}

Status ModelSets::verification_pending(Downloader& d, std::shared_ptr<void> keep_alive, VerificationDone done) {
  std::lock_guard guard(verifying_lock_);
  auto failed = verify_errors_.find(&d);
  // A recent failure is repeated without a new check. With a retry time of 60 seconds and a
  // failure at 100, a call at 130 gets the error and one at 170 starts a check.
  if (failed != verify_errors_.end() && !elapsed_at_least(failed->second.at, clock_(), verify_retry_))
    return StatusError{failed->second.message};
  bool& verifying = verifying_flag(d);
  if (verifying) return StatusVerifying{};
  verifying = true;
  // The thread uses `this` and `d` by reference, so `keep_alive` must own what they belong to; it
  // is held until the thread's function is destroyed.
  auto started =
      common::start_detached_thread({}, [this, &d, keep_alive = std::move(keep_alive), done = std::move(done)] {
        // The files are read without the lock, so other callers get StatusVerifying meanwhile
        // instead of waiting.
        auto verified = verify_installed(d);
        {
          // The flag and the outcome change under one lock, so no caller sees the check ended with
          // its result not yet noted.
          std::lock_guard guard(verifying_lock_);
          verifying_flag(d) = false;
          (void)note_verification_locked(d, verified);
        }
        // Called after the lock is released, so that it can call back into this class without
        // blocking on its own thread's lock.
        done();
      });
  // The service cannot do without its checks.
  if (!started) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return StatusVerifying{};
}

std::expected<void, std::string> ModelSets::note_verification(Downloader& d,
                                                              const std::expected<bool, std::error_code>& verified) {
  std::lock_guard guard(verifying_lock_);
  return note_verification_locked(d, verified);
}

// The caller must hold verifying_lock_; the check thread already does, and would deadlock by
// calling note_verification.
std::expected<void, std::string> ModelSets::note_verification_locked(
    Downloader& d, const std::expected<bool, std::error_code>& verified) {
  // Tests whether the check could be carried out, not what it found: a result of false also clears
  // the earlier error.
  if (verified) {
    verify_errors_.erase(&d);
    return {};
  }
  std::string message = "the speech model could not be checked: " + verified.error().message();
  verify_errors_[&d] = {message, clock_()};
  return std::unexpected(std::move(message));
}

}  // namespace speech
