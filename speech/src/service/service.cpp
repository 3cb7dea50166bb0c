// Status computation, on-demand engine loading, idle unloading and the sweep.
#include "service/service.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/detached_thread.h"
#include "download/download_set.h"

namespace speech {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStreamingModelDir =
    "sherpa-onnx-x-asr-160ms-streaming-zipformer-transducer-zh-en-punct-int8-2026-06-05";

// Threads whose start the service cannot do without: failing to start one ends the program.
void spawn_detached(std::string_view name, std::move_only_function<void()> body) {
  if (common::start_detached_thread(name, std::move(body))) return;
  std::fputs("failed to spawn thread\n", stderr);
  std::abort();
}

bool has_streaming_model(const Manifest& m) {
  for (const auto& f : m.files)
    if (f.path.starts_with(kStreamingModelDir)) return true;
  return false;
}

}  // namespace

MonotonicTime monotonic_now() { return std::chrono::steady_clock::now(); }

std::shared_ptr<Service> Service::make(Settings settings, std::shared_ptr<EngineLoader> loader, MonotonicClock clock,
                                       FreeSpaceProbe free_space_probe) {
  return std::shared_ptr<Service>(
      new Service(std::move(settings), std::move(loader), std::move(clock), std::move(free_space_probe)));
}

Service::Service(Settings settings, std::shared_ptr<EngineLoader> loader, MonotonicClock clock, FreeSpaceProbe probe)
    : settings_(std::move(settings)),
      current_(std::make_unique<Downloader>(settings_.root, settings_.manifest, settings_.base_url,
                                            settings_.previous && settings_.previous->set != settings_.manifest.set
                                                ? std::vector<Manifest>{*settings_.previous}
                                                : std::vector<Manifest>{},
                                            settings_.fetcher, probe)),
      previous_(settings_.previous
                    ? std::make_unique<Downloader>(settings_.root, *settings_.previous, settings_.base_url,
                                                   std::vector<Manifest>{}, settings_.fetcher, probe)
                    : nullptr),
      loader_(std::move(loader)),
      clock_(std::move(clock)) {}

bool Service::elapsed_at_least(MonotonicTime since, MonotonicTime now, std::chrono::milliseconds span) const {
  if (now < since) return span.count() <= 0;
  return now - since >= span;
}

// ---- Status ----

SetStateReading Service::set_state(Downloader& d) {
  DownloadState state = d.state();
  if (state.kind == DownloadState::Kind::Downloading) return {SetState::Downloading, state.done, state.total};
  if (state.kind == DownloadState::Kind::Verifying) return {SetState::Unverified};
  if (is_verified(d)) return {SetState::Installed};
  if (auto other = read_other_progress(d)) return {SetState::Downloading, other->done, other->total};
  std::error_code error;
  return {fs::is_directory(d.set_dir(), error) ? SetState::Unverified : SetState::Missing};
}

std::uint64_t Service::packed_still_needed() {
  std::uint64_t sum = 0;
  for (const SetFile& f : current_->manifest.files) {
    auto found = find_reusable(*current_, f);
    if (found && found->second) continue;
    for (const Part& p : f.parts) sum += p.packed;
  }
  return sum;
}

void Service::maybe_start_download() {
  {
    std::lock_guard guard(download_lock_);
    if (download_token_ || download_held_) return;
  }
  {
    std::lock_guard guard(error_lock_);
    if (download_error_ && !elapsed_at_least(download_error_->at, clock_(), settings_.download_retry)) return;
  }
  start_download(false);
}

// Starts one verification thread for the set unless one runs; a verification
// that failed with an error recently is reported instead of being repeated.
std::optional<Status> Service::verification_pending(Downloader& d, bool& verifying_flag) {
  std::lock_guard guard(verifying_lock_);
  auto failed = verify_errors_.find(&d);
  if (failed != verify_errors_.end() && !elapsed_at_least(failed->second.at, clock_(), settings_.verify_retry))
    return StatusError{failed->second.message};
  if (!verifying_flag) {
    verifying_flag = true;
    spawn_detached({}, [self = shared_from_this(), &d, &verifying_flag] { self->verify_worker(d, verifying_flag); });
  }
  return StatusVerifying{};
}

void Service::verify_worker(Downloader& d, bool& verifying_flag) {
  auto verified = verify_installed(d);
  {
    std::lock_guard guard(verifying_lock_);
    verifying_flag = false;
    note_verification_locked(d, verified);
  }
  broadcast_status();
}

std::string Service::note_verification_locked(Downloader& d, const std::expected<bool, std::error_code>& verified) {
  if (verified) {
    verify_errors_.erase(&d);
    return {};
  }
  std::string message = "the speech model could not be checked: " + verified.error().message();
  verify_errors_[&d] = {message, clock_()};
  return message;
}

std::expected<void, ServiceError> Service::verification_failure(Downloader& d,
                                                                const std::expected<bool, std::error_code>& verified) {
  std::lock_guard guard(verifying_lock_);
  std::string message = note_verification_locked(d, verified);
  if (message.empty()) return {};
  return std::unexpected(ServiceError::unavailable(std::move(message)));
}

Status Service::engine_status(std::optional<Upgrade> upgrade, bool current_installed) {
  std::lock_guard guard(engine_lock_);
  struct Visitor {
    Service& self;
    std::optional<Upgrade>& upgrade;
    bool current_installed;
    Status operator()(const EngineNotLoaded&) {
      bool live = current_installed && !upgrade && has_streaming_model(self.settings_.manifest);
      return StatusReady{false, live, upgrade};
    }
    Status operator()(const EngineLoading&) { return StatusLoading{}; }
    Status operator()(const EngineLoaded& loaded) {
      return StatusReady{true, self.loader_->is_streaming(*loaded.engine), upgrade};
    }
    Status operator()(const EngineFailed& failed) { return StatusError{failed.message}; }
  };
  return std::visit(Visitor{*this, upgrade, current_installed}, engine_slot_);
}

namespace {
Status as_status(const Upgrade& u) {
  return std::visit([](const auto& s) -> Status { return s; }, u);
}
Upgrade as_upgrade(const Status& s) {
  if (auto* d = std::get_if<StatusDownloading>(&s)) return *d;
  if (auto* e = std::get_if<StatusError>(&s)) return *e;
  return StatusVerifying{};
}
}  // namespace

Status Service::compute_status() {
  Status status = status_now();
  auto* ready = std::get_if<StatusReady>(&status);
  remember_live(ready && ready->live);
  return status;
}

void Service::remember_live(bool live) {
  auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
  last_live_.store((static_cast<std::uint64_t>(at) << 1) | (live ? 1 : 0), std::memory_order_relaxed);
}

Status Service::status_now() {
  SetStateReading s = set_state(*current_);
  if (s.state == SetState::Installed) return engine_status(std::nullopt);
  std::optional<Upgrade> pending;
  if (s.state == SetState::Downloading) {
    pending = StatusDownloading{s.done, s.total};
  } else if (s.state == SetState::Unverified) {
    pending = as_upgrade(*verification_pending(*current_, verifying_current_));
  } else {
    std::optional<std::string> error;
    {
      std::lock_guard guard(error_lock_);
      if (download_error_) error = download_error_->message;
    }
    if (previous_) {
      SetState p = set_state(*previous_).state;
      if (p == SetState::Installed) {
        maybe_start_download();
        if (error && !download_running()) {
          pending = StatusError{*error};
        } else if (download_held_and_idle()) {
          // Cancelled and not asked for again: nothing is downloading.
          return engine_status(std::nullopt, false);
        } else {
          SetStateReading s2 = set_state(*current_);
          pending = s2.state == SetState::Downloading ? StatusDownloading{s2.done, s2.total}
                                                      : StatusDownloading{0, packed_still_needed()};
        }
      } else if (p == SetState::Unverified) {
        return *verification_pending(*previous_, verifying_previous_);
      }
    }
    if (!pending) {
      if (error) return StatusError{*error};
      return StatusMissing{settings_.manifest.size, packed_still_needed()};
    }
  }
  if (previous_ && set_state(*previous_).state == SetState::Installed) return engine_status(pending);
  return as_status(*pending);
}

void Service::broadcast_status() {
  Status status = compute_status();
  std::lock_guard guard(listeners_lock_);
  for (auto& listener : listeners_) listener(status);
}

void Service::add_listener(StatusListener listener) {
  std::lock_guard guard(listeners_lock_);
  listeners_.push_back(std::move(listener));
}

bool Service::live_is_streaming() {
  std::uint64_t last = last_live_.load(std::memory_order_relaxed);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
  auto at = static_cast<std::int64_t>(last >> 1);
  if (last != 0 && now >= at && now - at <= settings_.live_reuse.count()) return (last & 1) != 0;
  Status s = compute_status();
  auto* ready = std::get_if<StatusReady>(&s);
  return ready && ready->live;
}

// ---- Engine slot ----

namespace {

// Leaves the slot Failed and wakes its waiters when a load ends without a
// result (the loader threw), so that no later request waits for it for ever.
class LoadingGuard {
 public:
  LoadingGuard(std::mutex& lock, EngineSlot& slot, std::condition_variable& changed)
      : lock_(lock), slot_(slot), changed_(changed) {}
  ~LoadingGuard() {
    if (!armed_) return;
    std::lock_guard guard(lock_);
    slot_ = EngineFailed{"the speech models could not be loaded: the load was interrupted"};
    changed_.notify_all();
  }
  LoadingGuard(const LoadingGuard&) = delete;
  LoadingGuard& operator=(const LoadingGuard&) = delete;
  void dismiss() { armed_ = false; }

 private:
  std::mutex& lock_;
  EngineSlot& slot_;
  std::condition_variable& changed_;
  bool armed_ = true;
};

}  // namespace

std::expected<std::shared_ptr<Engine>, ServiceError> Service::load_into_slot(std::unique_lock<std::mutex>& slot,
                                                                             Downloader& d) {
  engine_slot_ = EngineLoading{};
  slot.unlock();
  LoadingGuard loading(engine_lock_, engine_slot_, engine_changed_);
  broadcast_status();
  auto loaded = loader_->load(d.set_dir(), d.manifest);
  slot.lock();
  loading.dismiss();
  std::expected<std::shared_ptr<Engine>, ServiceError> result;
  if (loaded) {
    engine_slot_ = EngineLoaded{clock_(), *loaded};
    result = *loaded;
  } else {
    engine_slot_ = EngineFailed{loaded.error()};
    result = std::unexpected(ServiceError::unavailable(loaded.error()));
  }
  engine_changed_.notify_all();
  slot.unlock();
  broadcast_status();
  return result;
}

std::expected<std::shared_ptr<Engine>, ServiceError> Service::ensure_engine() {
  std::unique_lock slot(engine_lock_);
  for (;;) {
    engine_changed_.wait(slot, [&] { return !std::holds_alternative<EngineLoading>(engine_slot_); });
    if (auto* loaded = std::get_if<EngineLoaded>(&engine_slot_)) {
      loaded->last_use = clock_();
      return loaded->engine;
    }
    SetState s = set_state(*current_).state;
    if (s == SetState::Installed) return load_into_slot(slot, *current_);
    if (s == SetState::Unverified && (!previous_ || set_state(*previous_).state != SetState::Installed)) {
      slot.unlock();
      auto verified = verify_installed(*current_);
      if (verified && *verified) {
        slot.lock();
        continue;
      }
      auto fallback = retry_with_previous();
      // A set that could not be checked is answered with that cause, as the status names it.
      if (!fallback && fallback.error() == ServiceError::not_installed()) {
        if (auto checked = verification_failure(*current_, verified); !checked) return std::unexpected(checked.error());
      }
      return fallback;
    }
    if (!previous_) return std::unexpected(ServiceError::not_installed());
    SetState p = set_state(*previous_).state;
    if (p == SetState::Installed) {
      slot.unlock();
      maybe_start_download();
      slot.lock();
      if (std::holds_alternative<EngineLoading>(engine_slot_) || std::holds_alternative<EngineLoaded>(engine_slot_))
        continue;
      return load_into_slot(slot, *previous_);
    }
    if (p == SetState::Unverified) {
      slot.unlock();
      return retry_with_previous();
    }
    return std::unexpected(ServiceError::not_installed());
  }
}

std::expected<std::shared_ptr<Engine>, ServiceError> Service::retry_with_previous() {
  if (previous_) {
    auto verified = verify_installed(*previous_);
    if (verified && *verified) return ensure_engine();
    if (auto checked = verification_failure(*previous_, verified); !checked) return std::unexpected(checked.error());
  }
  return std::unexpected(ServiceError::not_installed());
}

void Service::touch_engine() {
  std::lock_guard guard(engine_lock_);
  if (auto* loaded = std::get_if<EngineLoaded>(&engine_slot_)) loaded->last_use = clock_();
}

std::expected<void, ServiceError> Service::preload() {
  auto engine = ensure_engine();
  if (!engine) return std::unexpected(engine.error());
  return {};
}

// ---- Recordings and the sweep ----

bool Service::stale_locked(const RecordingEntry& entry, MonotonicTime now) const {
  if (!entry.recording) return false;
  auto elapsed = [now](MonotonicTime since) { return now < since ? MonotonicTime::duration{0} : now - since; };
  auto age_limit = std::chrono::seconds(settings_.recording_limit) + settings_.age_margin;
  return elapsed(entry.touched) > settings_.idle_limit || elapsed(entry.created) > age_limit;
}

void Service::sweep_recordings() {
  MonotonicTime now = clock_();
  std::vector<std::string> stale_ids =
      recordings_.ids_where([&](RecordingEntry& entry) { return stale_locked(entry, now); });
  for (const auto& id : stale_ids) remove_recording(id);
  std::size_t open = recordings_.size();
  std::shared_ptr<Engine> unloaded;
  {
    std::lock_guard guard(engine_lock_);
    auto* loaded = std::get_if<EngineLoaded>(&engine_slot_);
    if (open > 0 || !loaded || !elapsed_at_least(loaded->last_use, now, settings_.engine_idle)) return;
    unloaded = std::move(loaded->engine);
    engine_slot_ = EngineNotLoaded{};
  }
  unloaded.reset();
  broadcast_status();
}

void Service::remove_recording(const std::string& id) {
  std::shared_ptr<RecordingEntry> entry = recordings_.take(id);
  if (!entry) return;
  std::lock_guard entry_guard(entry->lock);
  cancel_pause(*entry);
}

void start_sweep_thread(std::weak_ptr<Service> service, std::chrono::milliseconds interval) {
  // Without its sweep the service runs on.
  (void)common::start_detached_thread("speech-sweep", [service = std::move(service), interval] {
    for (;;) {
      std::this_thread::sleep_for(interval);
      auto alive = service.lock();
      if (!alive) return;
      alive->sweep_recordings();
    }
  });
}

}  // namespace speech
