// Starting, cancelling and running the one download of the current set.
#include "common/detached_thread.h"
#include "download/download_set.h"
#include "service/service.h"

namespace speech {

void Service::start_download(bool requested) {
  std::lock_guard guard(download_lock_);
  if (requested) download_held_ = false;
  if (download_token_ || download_held_) return;
  auto token = CancelToken::make();
  download_token_ = token;
  {
    std::lock_guard error_guard(error_lock_);
    download_error_.reset();
  }
  auto started = common::start_detached_thread("speech-download",
                                               [self = shared_from_this(), token] { self->download_thread(token); });
  if (!started) {
    // No thread, no download: release the slot and say why.
    download_token_.reset();
    std::lock_guard error_guard(error_lock_);
    download_error_ =
        TimedError{DownloadError::fetch("failed to spawn thread: " + started.error().message()).message(), clock_()};
  }
}

void Service::cancel_download() {
  std::lock_guard guard(download_lock_);
  download_held_ = true;
  if (download_token_) download_token_->cancel();
}

bool Service::download_held_and_idle() {
  std::lock_guard guard(download_lock_);
  return download_held_ && !download_token_;
}

bool Service::download_running() {
  std::lock_guard guard(download_lock_);
  return download_token_ != nullptr;
}

void Service::download_progress(std::uint64_t, std::uint64_t) { broadcast_status(); }

void Service::download_thread(CancelTokenPtr token) {
  DownloadHooks hooks;
  hooks.broadcast = [this] { broadcast_status(); };
  hooks.on_progress = [this](std::uint64_t done, std::uint64_t total) { download_progress(done, total); };
  hooks.lock_poll = settings_.lock_poll;
  auto outcome = download_set(sets_.current(), hooks, *token);
  if (!outcome && outcome.error().kind != DownloadError::Kind::Stopped) {
    std::lock_guard guard(error_lock_);
    download_error_ = TimedError{outcome.error().message(), clock_()};
  }
  // The set is whole now: an earlier load's error (a damaged file, most
  // often, or the library's refusal) is no longer what the status shows;
  // the next request loads. Forgotten before the download counts as ended,
  // so that whoever sees it ended finds the set ready to load.
  if (outcome) {
    sets_.current().forget_refusal();
    engine_slot_.forget_failure();
  }
  {
    std::lock_guard guard(download_lock_);
    download_token_.reset();
  }
  broadcast_status();
  if (outcome) reload_streaming_after_install();
}

void Service::reload_streaming_after_install() {
  // A load that runs now may be from the previous set: wait for it, or the
  // new streaming recogniser would be missed until the engine is unloaded.
  std::shared_ptr<Engine> engine = engine_slot_.loaded_when_settled();
  if (!engine || loader_->is_streaming(*engine)) return;
  auto switched = loader_->reload_streaming(*engine, sets_.current().set_dir());
  if (switched && *switched) broadcast_status();
}

}  // namespace speech
