// The two built-in model sets under the data root: the current set, which the
// service installs and prefers, and the previous one it can run on while the
// current one downloads; what state each is in, and their verification.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "download/downloader.h"
#include "service/monotonic_time.h"
#include "service/settings.h"
#include "service/status.h"

namespace speech {

// Damaged: the set's record names files found damaged; like a missing set it
// waits for a download, which fetches only those files. Refused: every file
// holds what the manifest names, and the recognition library refused the set
// (Downloader::refusal); it is not loaded while its files keep their stamps.
enum class SetState { Missing, Downloading, Unverified, Installed, Damaged, Refused };

struct SetStateReading {
  SetStateReading(SetState s = SetState::Missing, std::uint64_t d = 0, std::uint64_t t = 0,
                  std::vector<std::string> files = {})
      : state(s), done(d), total(t), damaged(std::move(files)) {}
  static SetStateReading refused(std::string message) {
    SetStateReading reading(SetState::Refused);
    reading.refusal = std::move(message);
    return reading;
  }
  SetState state;
  std::uint64_t done, total;         // Downloading
  std::vector<std::string> damaged;  // Damaged: the files' paths, in manifest order
  std::string refusal;               // Refused: the load failure that a client is told
};

// What a client is told of a set with damaged files: the load failure.
std::string damaged_set_message(const SetStateReading& reading);
// What a client is told of a set the library refused: the load failure.
std::string refused_set_message(const Manifest& manifest, const LibraryVerdict& verdict);

// Held by the Service for the whole run and used from any thread: request
// threads, the download thread and the verification threads it starts. Its
// Downloaders have their own state locks; `verifying_lock_` is never held
// with another lock.
class ModelSets {
 public:
  ModelSets(const Settings& settings, FreeSpaceProbe free_space_probe, const MonotonicClock& clock);

  Downloader& current() { return *current_; }
  Downloader* previous() { return previous_.get(); }

  SetStateReading set_state(Downloader& d);
  // Packed bytes of the current set still to fetch: every part of a file for
  // which no copy in another set's directory is vouched for (the download
  // reads any other copy and may fetch the file after all); of a damaged set
  // (`current` its reading), only the parts of the damaged files.
  std::uint64_t packed_still_needed(const SetStateReading& current = {});

  // Runs on a verification thread of the set's own: `done` is called when it
  // ends; the thread holds `keep_alive` (the owner of these sets) meanwhile.
  using VerificationDone = std::function<void()>;
  // Starts one background verification of the set unless one runs, and gives
  // the status to show meanwhile: verifying, or the error of a verification
  // that failed recently instead of repeating it.
  Status verification_pending(Downloader& d, std::shared_ptr<void> keep_alive, VerificationDone done);
  // Verifies the set on this thread: whether it is verified, or why it could
  // not be checked (to be passed to note_verification).
  std::expected<bool, std::error_code> verify_now(Downloader& d) { return verify_installed(d); }
  // Notes how a verification of `d` ended; fails with the sentence naming why
  // the set could not be checked.
  std::expected<void, std::string> note_verification(Downloader& d,
                                                     const std::expected<bool, std::error_code>& verified);

 private:
  struct TimedError {
    std::string message;
    MonotonicTime at;
  };
  bool& verifying_flag(Downloader& d) { return &d == current_.get() ? verifying_current_ : verifying_previous_; }
  // verifying_lock_ held.
  std::expected<void, std::string> note_verification_locked(Downloader& d,
                                                            const std::expected<bool, std::error_code>& verified);

  const MonotonicClock& clock_;
  const std::chrono::milliseconds verify_retry_;
  const std::unique_ptr<Downloader> current_;
  const std::unique_ptr<Downloader> previous_;

  std::mutex verifying_lock_;  // guards the two flags and verify_errors_
  bool verifying_current_ = false;
  bool verifying_previous_ = false;
  std::map<const Downloader*, TimedError> verify_errors_;
};

}  // namespace speech
