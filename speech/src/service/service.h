// The one shared state of the speech service: the settings, the model sets'
// Downloaders, the engine slot, the open recordings, the status listeners and
// the bookkeeping of downloads and verifications. Created by main and shared
// (reference counted) by request threads, the sweep, the download thread and
// the verification threads for the whole run.
//
// Locks (each guards the member beside it; two are only ever nested in this
// order): the recording table's → a RecordingEntry → the engine slot's → a
// Downloader's state; listeners_lock_ → the output lock; download_lock_ →
// error_lock_. The owner turns' lock is taken alone (an open waits for its
// turn holding no lock).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cancel/cancel_token.h"
#include "download/downloader.h"
#include "service/engine_loader.h"
#include "service/engine_slot.h"
#include "service/model_sets.h"
#include "service/monotonic_time.h"
#include "service/owner_turns.h"
#include "service/recording_entry.h"
#include "service/recording_table.h"
#include "service/service_error.h"
#include "service/settings.h"
#include "service/status.h"

namespace speech {

using StatusListener = std::function<void(const Status&)>;

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> make(Settings settings, std::shared_ptr<EngineLoader> loader,
                                       MonotonicClock clock = monotonic_now,
                                       FreeSpaceProbe free_space_probe = free_space);

  const Settings& settings() const { return settings_; }
  Downloader& current() { return sets_.current(); }
  Downloader* previous() { return sets_.previous(); }
  MonotonicTime now() const { return clock_(); }

  // Status
  Status compute_status();
  void broadcast_status();
  void add_listener(StatusListener listener);
  // The live mode of the status: ready with the streaming recogniser. A
  // status computed less than `live_reuse` ago (every change this process
  // makes is computed and broadcast at once) answers it without looking at
  // the files again, so that a stream of version requests stays cheap.
  bool live_is_streaming();

  // Engine slot
  std::expected<std::shared_ptr<Engine>, ServiceError> ensure_engine();
  void touch_engine();
  std::expected<void, ServiceError> preload();

  // Recordings
  RecordingTable& recordings() { return recordings_; }
  OwnerTurns& open_turns() { return open_turns_; }
  void sweep_recordings();
  void remove_recording(const std::string& id);

  // Downloads. `requested` is true for the client's download request, which
  // also lifts the hold that a cancel puts on automatic downloads.
  void start_download(bool requested);
  void cancel_download();
  // The download thread's callback: each progress update broadcasts the status.
  void download_progress(std::uint64_t done, std::uint64_t total);
  bool download_running();

 private:
  Service(Settings settings, std::shared_ptr<EngineLoader> loader, MonotonicClock clock, FreeSpaceProbe probe);

  Status status_now();
  void remember_live(bool live);
  void maybe_start_download();
  // `current_installed` is false when the engine would come from the previous set.
  Status engine_status(std::optional<Upgrade> upgrade, bool current_installed = true);
  // A cancel holds automatic downloads back and no download runs.
  bool download_held_and_idle();
  Status verification_pending(Downloader& d);
  // Fails with the unavailable error naming why the set could not be checked.
  std::expected<void, ServiceError> verification_failure(Downloader& d,
                                                         const std::expected<bool, std::error_code>& verified);
  std::expected<std::shared_ptr<Engine>, ServiceError> retry_with_previous();
  // No set to run on: the current set is being repaired, or why the last set
  // tried was refused, or not installed, or unavailable naming a damaged file
  // of the current set or the library's refusal of it.
  std::expected<std::shared_ptr<Engine>, ServiceError> no_usable_set(std::optional<ServiceError> refused);
  // A download runs over an installed current set: its damaged files are fetched.
  bool repair_running();
  // Why the set must not be handed to the engine library, if it must not,
  // after a check of the given depth; `unread`, when given, is set to the
  // number of files the check took on the record's word.
  struct LoadRefusal {
    std::string message;
    bool damaged = false;  // damaged files, not a failure to read them
  };
  std::optional<LoadRefusal> load_refusal(Downloader& d, CheckDepth depth, std::size_t* unread);
  // Checks the set and hands it to the loader. `unusable`, when given, is
  // set when the set is not to be loaded as it is: damaged files, or the
  // library refused it.
  std::expected<std::shared_ptr<Engine>, std::string> load_checked(Downloader& d, bool* unusable);
  std::expected<std::shared_ptr<Engine>, ServiceError> load_into_slot(EngineSlot::Hold& slot, Downloader& d,
                                                                      bool* unusable = nullptr);
  void download_thread(CancelTokenPtr token);
  void reload_streaming_after_install();
  // With the entry locked: idle too long, or older than the limit allows.
  bool stale_locked(const RecordingEntry& entry, MonotonicTime now) const;

  const Settings settings_;
  const MonotonicClock clock_;
  ModelSets sets_;
  const std::shared_ptr<EngineLoader> loader_;
  // The live mode of the last computed status and when (milliseconds of the
  // clock, shifted left by one), 0 before the first.
  std::atomic<std::uint64_t> last_live_{0};

  EngineSlot engine_slot_;

  RecordingTable recordings_;
  OwnerTurns open_turns_;

  std::mutex listeners_lock_;  // guards listeners_
  std::vector<StatusListener> listeners_;

  std::mutex download_lock_;  // guards download_token_ and download_held_
  CancelTokenPtr download_token_;
  bool download_held_ = false;  // a cancel holds automatic downloads back

  struct TimedError {
    std::string message;
    MonotonicTime at;
  };
  std::mutex error_lock_;  // guards download_error_
  std::optional<TimedError> download_error_;
};

// The "speech-sweep" thread: sweeps every interval while the Service exists.
void start_sweep_thread(std::weak_ptr<Service> service, std::chrono::milliseconds interval);

}  // namespace speech
