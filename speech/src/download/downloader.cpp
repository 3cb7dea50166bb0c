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

std::expected<InstalledCheck, std::error_code> check_installed(Downloader& d) {
  std::lock_guard one_verifier(d.verifier_lock());
  if (is_verified(d)) return InstalledCheck{true, {}};
  std::error_code error;
  if (!std::filesystem::is_directory(d.set_dir(), error)) return InstalledCheck{};
  d.set_download_state(DownloadState::verifying());
  auto checked = check_files(d.set_dir(), d.manifest, {});
  d.set_download_state(DownloadState::none());
  if (!checked) return std::unexpected(checked.error());
  if (checked->changed) {
    if (auto written = write_atomic(d.set_dir() / "verified.json", verified_json(checked->record)); !written)
      return std::unexpected(written.error());
  }
  return InstalledCheck{true, std::move(checked->damaged)};
}

std::expected<bool, std::error_code> verify_installed(Downloader& d) {
  auto checked = check_installed(d);
  if (!checked) return std::unexpected(checked.error());
  return checked->installed();
}

std::expected<std::vector<std::string>, std::error_code> check_before_load(Downloader& d) {
  std::lock_guard one_verifier(d.verifier_lock());
  auto checked = check_files(d.set_dir(), d.manifest, {});
  if (!checked) return std::unexpected(checked.error());
  // Only a cost: without the new stamps the next start reads those files again.
  if (checked->changed) (void)write_atomic(d.set_dir() / "verified.json", verified_json(checked->record));
  return std::move(checked->damaged);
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
