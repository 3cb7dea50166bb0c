// Status computation, on-demand engine loading, idle unloading and the sweep;
// the engine slot and the model sets keep their own state.
#include "service/service.h"

#include <thread>

#include "common/detached_thread.h"
#include "download/load_mark.h"

namespace speech {
namespace {

// What a request that needs the engine is told while the current set's
// damaged files are fetched again.
constexpr const char* kBeingRepaired = "the speech models are being repaired";

constexpr std::string_view kStreamingModelDir =
    "sherpa-onnx-x-asr-160ms-streaming-zipformer-transducer-zh-en-punct-int8-2026-06-05";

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
      clock_(std::move(clock)),
      sets_(settings_, std::move(probe), clock_),
      loader_(std::move(loader)) {}

// ---- Status ----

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

Status Service::verification_pending(Downloader& d) {
  return sets_.verification_pending(d, shared_from_this(), [this] { broadcast_status(); });
}

std::expected<void, ServiceError> Service::verification_failure(Downloader& d,
                                                                const std::expected<bool, std::error_code>& verified) {
  auto noted = sets_.note_verification(d, verified);
  if (noted) return {};
  return std::unexpected(ServiceError::unavailable(std::move(noted.error())));
}

Status Service::engine_status(std::optional<Upgrade> upgrade, bool current_installed) {
  EngineSlot::View slot = engine_slot_.view();
  switch (slot.state) {
    case EngineSlot::State::NotLoaded:
      return StatusReady{false, current_installed && !upgrade && has_streaming_model(settings_.manifest), upgrade};
    case EngineSlot::State::Loading:
      return StatusLoading{};
    case EngineSlot::State::Loaded:
      return StatusReady{true, loader_->is_streaming(*slot.engine), upgrade};
    case EngineSlot::State::Failed:
      break;
  }
  return StatusError{slot.message};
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
  Downloader& current = sets_.current();
  Downloader* previous = sets_.previous();
  SetStateReading s = sets_.set_state(current);
  if (s.state == SetState::Installed) return engine_status(std::nullopt);
  std::optional<Upgrade> pending;
  if (s.state == SetState::Downloading) {
    pending = StatusDownloading{s.done, s.total};
  } else if (s.state == SetState::Unverified) {
    pending = as_upgrade(verification_pending(current));
  } else if (s.state == SetState::Refused) {
    // Nothing to fetch: the previous set serves, if there is one.
    pending = StatusError{s.refusal};
  } else {  // missing, or damaged: both wait for a download
    std::optional<std::string> error;
    {
      std::lock_guard guard(error_lock_);
      if (download_error_) error = download_error_->message;
    }
    if (previous) {
      SetState p = sets_.set_state(*previous).state;
      if (p == SetState::Installed) {
        maybe_start_download();
        if (error && !download_running()) {
          pending = StatusError{*error};
        } else if (download_held_and_idle()) {
          // Cancelled and not asked for again: nothing is downloading.
          return engine_status(std::nullopt, false);
        } else {
          SetStateReading s2 = sets_.set_state(current);
          pending = s2.state == SetState::Downloading ? StatusDownloading{s2.done, s2.total}
                                                      : StatusDownloading{0, sets_.packed_still_needed(s2)};
        }
      } else if (p == SetState::Unverified) {
        return verification_pending(*previous);
      }
    }
    if (!pending) {
      if (error) return StatusError{*error};
      if (s.state == SetState::Damaged) return StatusError{damaged_set_message(s)};
      return StatusMissing{settings_.manifest.size, sets_.packed_still_needed()};
    }
  }
  if (previous && sets_.set_state(*previous).state == SetState::Installed) return engine_status(pending);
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

std::optional<Service::LoadRefusal> Service::load_refusal(Downloader& d, CheckDepth depth, std::size_t* unread) {
  auto checked = d.check_installed(depth);
  if (!checked)
    return LoadRefusal{describe_load_failure("the set cannot be read: " + checked.error().message()), false};
  if (unread) *unread = checked->unread;
  // A record that could not be written costs only reading those files again.
  if (checked->installed()) return std::nullopt;
  if (!checked->present)  // gone since it was found: every file is missing
    for (const SetFile& f : d.manifest.files) checked->damaged.push_back(f.path);
  return LoadRefusal{damaged_set_message({SetState::Damaged, 0, 0, std::move(checked->damaged)}), true};
}

std::expected<std::shared_ptr<Engine>, std::string> Service::load_checked(Downloader& d, bool* unusable) {
  if (!settings_.check_before_load) return loader_->load(d.set_dir());
  // The library ends the process on some damaged files: it is only handed
  // files that hold what the manifest names, as far as the stamps tell.
  std::size_t unread = 0;
  if (auto refused = load_refusal(d, CheckDepth::Stamps, &unread)) {
    if (unusable) *unusable = refused->damaged;
    return std::unexpected(std::move(refused->message));
  }
  std::expected<std::shared_ptr<Engine>, std::string> loaded;
  {
    // Should the library end the process, the next start reads the set whole.
    LoadMark mark = LoadMark::begin(d.set_dir());
    loaded = loader_->load(d.set_dir());
  }
  if (loaded) {
    d.note_loaded();
    return loaded;
  }
  // Content the stamps vouched for may be what failed: read it all, so that
  // a damaged file is named (and a download repairs it) instead of failing
  // the same way at every load.
  if (unread > 0) {
    if (auto refused = load_refusal(d, CheckDepth::Content, nullptr)) {
      if (unusable) *unusable = refused->damaged;
      return std::unexpected(std::move(refused->message));
    }
  }
  // Every file holds what the manifest names: the failure is the library's
  // verdict on the set, kept while the files keep their stamps, so that no
  // request loads and reads the set again only to fail the same way.
  d.refuse(loaded.error());
  if (unusable) *unusable = true;
  return loaded;
}

std::expected<std::shared_ptr<Engine>, ServiceError> Service::load_into_slot(EngineSlot::Hold& slot, Downloader& d,
                                                                             bool* unusable) {
  auto loaded = slot.load(
      [&]() -> std::expected<std::shared_ptr<Engine>, std::string> {
        broadcast_status();
        return load_checked(d, unusable);
      },
      clock_);
  broadcast_status();
  if (!loaded) return std::unexpected(ServiceError::unavailable(loaded.error()));
  return *loaded;
}

std::expected<std::shared_ptr<Engine>, ServiceError> Service::ensure_engine() {
  Downloader& current = sets_.current();
  Downloader* previous = sets_.previous();
  EngineSlot::Hold slot = engine_slot_.hold();
  // Set when this call's load of the current set found damaged files or was
  // refused by the library: the previous set is then used, whatever the
  // current one's state turns to while a repair starts.
  std::optional<ServiceError> refused;
  for (;;) {
    if (auto engine = slot.use(clock_())) return engine;
    SetStateReading s = sets_.set_state(current);
    if (!refused && s.state == SetState::Installed) {
      bool unusable = false;
      auto loaded = load_into_slot(slot, current, &unusable);
      // A damaged file found by the load, or the library's refusal: run on the previous set meanwhile.
      if (loaded || !unusable || !previous) return loaded;
      refused = loaded.error();
      slot.reacquire();
      continue;
    }
    if (!refused && s.state == SetState::Unverified &&
        (!previous || sets_.set_state(*previous).state != SetState::Installed)) {
      slot.release();
      auto verified = sets_.verify_now(current);
      if (verified && *verified) {
        slot.reacquire();
        continue;
      }
      auto fallback = retry_with_previous();
      // A set that could not be checked is answered with that cause, as the status names it.
      if (!fallback && fallback.error() == ServiceError::not_installed()) {
        if (auto checked = verification_failure(current, verified); !checked) return std::unexpected(checked.error());
        return no_usable_set(std::nullopt);
      }
      return fallback;
    }
    if (!previous) return no_usable_set(refused);
    SetState p = sets_.set_state(*previous).state;
    if (p == SetState::Installed) {
      slot.release();
      // A set the library refused has nothing to fetch.
      if (s.state != SetState::Refused) maybe_start_download();
      slot.reacquire();
      if (slot.taken()) continue;
      bool unusable = false;
      auto loaded = load_into_slot(slot, *previous, &unusable);
      if (loaded || !unusable) return loaded;
      return no_usable_set(refused ? refused : loaded.error());
    }
    slot.release();
    if (p == SetState::Unverified) {
      auto fallback = retry_with_previous();
      if (!fallback && fallback.error() == ServiceError::not_installed()) return no_usable_set(refused);
      return fallback;
    }
    return no_usable_set(refused);
  }
}

std::expected<std::shared_ptr<Engine>, ServiceError> Service::no_usable_set(std::optional<ServiceError> refused) {
  if (repair_running()) return std::unexpected(ServiceError::unavailable(kBeingRepaired));
  if (refused) return std::unexpected(std::move(*refused));
  SetStateReading s = sets_.set_state(sets_.current());
  if (s.state == SetState::Damaged) return std::unexpected(ServiceError::unavailable(damaged_set_message(s)));
  if (s.state == SetState::Refused) return std::unexpected(ServiceError::unavailable(s.refusal));
  return std::unexpected(ServiceError::not_installed());
}

bool Service::repair_running() {
  std::error_code error;
  return download_running() && std::filesystem::is_directory(sets_.current().set_dir(), error);
}

std::expected<std::shared_ptr<Engine>, ServiceError> Service::retry_with_previous() {
  if (Downloader* previous = sets_.previous()) {
    auto verified = sets_.verify_now(*previous);
    if (verified && *verified) return ensure_engine();
    if (auto checked = verification_failure(*previous, verified); !checked) return std::unexpected(checked.error());
  }
  return std::unexpected(ServiceError::not_installed());
}

void Service::touch_engine() { engine_slot_.touch(clock_()); }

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
  if (recordings_.size() > 0) return;
  std::shared_ptr<Engine> unloaded = engine_slot_.unload_if_unused(now, settings_.engine_idle);
  if (!unloaded) return;
  unloaded.reset();  // the recognisers are freed when their last user lets go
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
