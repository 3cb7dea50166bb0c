#include "download/downloader.h"

namespace speech {

Downloader::Downloader(std::filesystem::path root_dir, Manifest set_manifest, std::string base,
                       std::vector<Manifest> reusable, std::shared_ptr<RangedFetcher> http, FreeSpaceProbe probe)
    : root(std::move(root_dir)),
      manifest(std::move(set_manifest)),
      base_url(std::move(base)),
      others(std::move(reusable)),
      fetcher(std::move(http)),
      free_space_probe(std::move(probe)) {}

DownloadState Downloader::state() const {
  std::lock_guard guard(state_lock_);
  return state_;
}

void Downloader::set_download_state(DownloadState state) {
  std::lock_guard guard(state_lock_);
  state_ = state;
}

bool is_verified(const Downloader& d) { return check_verified_record(d.set_dir(), d.manifest); }

std::expected<bool, std::error_code> verify_installed(Downloader& d) {
  std::lock_guard one_verifier(d.verifier_lock());
  if (is_verified(d)) return true;
  std::error_code error;
  if (!std::filesystem::is_directory(d.set_dir(), error)) return false;
  d.set_download_state(DownloadState::verifying());
  auto verified = record_verified(d.set_dir(), d.manifest, {});
  d.set_download_state(DownloadState::none());
  if (!verified) return std::unexpected(verified.error());
  if (*verified) return true;
  std::filesystem::remove_all(d.set_dir(), error);
  if (error) return std::unexpected(error);
  return false;
}

std::optional<Progress> read_other_progress(const Downloader& d) {
  auto progress = read_progress(d.root / ".progress.json");
  if (!progress || progress->set != d.manifest.set) return std::nullopt;
  auto lock = LockFile::open(d.root / ".lock", false);
  if (!lock) return std::nullopt;
  auto taken = lock->try_lock();
  if (taken && *taken) {
    lock->unlock();
    return std::nullopt;
  }
  return progress;
}

}  // namespace speech
