#include "download/downloader.h"

#include <algorithm>
#include <map>

#include "download/load_mark.h"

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

namespace {
// A few sets a process, each for its whole run: the locks are never freed.
class LockRegistry {
 public:
  std::mutex& of(const std::filesystem::path& directory) {
    std::lock_guard guard(lock_);
    auto& lock = locks_[directory.lexically_normal()];
    if (!lock) lock = std::make_unique<std::mutex>();
    return *lock;
  }

 private:
  std::mutex lock_;  // guards locks_
  std::map<std::filesystem::path, std::unique_ptr<std::mutex>> locks_;
};
}  // namespace

std::mutex& Downloader::directory_lock(const std::filesystem::path& directory) {
  static LockRegistry locks;
  return locks.of(directory);
}

std::mutex& Downloader::stamps_lock(const std::filesystem::path& directory) {
  static LockRegistry locks;
  return locks.of(directory);
}

std::expected<InstalledCheck, std::error_code> Downloader::check_installed(CheckDepth depth) {
  std::lock_guard one_check(directory_lock(set_dir()));
  bool shown = depth == CheckDepth::Record;
  bool unfinished = !unfinished_loads().empty();
  if (unfinished) depth = CheckDepth::Content;
  if (depth == CheckDepth::Record && is_verified(*this)) return InstalledCheck{true, {}, manifest.files.size(), {}};
  std::error_code error;
  if (!std::filesystem::is_directory(set_dir(), error)) return InstalledCheck{};
  if (shown) set_download_state(DownloadState::verifying());
  auto checked = check_files(set_dir(), manifest, {}, depth == CheckDepth::Content ? Trust::Nothing : Trust::Stamps);
  if (shown) set_download_state(DownloadState::none());
  if (!checked) return std::unexpected(checked.error());
  InstalledCheck outcome{true, std::move(checked->damaged), checked->unread, {}};
  bool intact = outcome.damaged.empty();
  bool files_changed = checked->changed;
  std::vector<MarkSeen> kept;
  if (unfinished && intact) {
    // Every file holds what the manifest names: the load did not end for
    // its files. Only the library's end counts as its verdict on the set (a
    // kill says nothing of it), and a mark that cannot be removed tells of
    // no later end.
    LoadMark::Cleared cleared = LoadMark::clear_unfinished(set_dir());
    kept = std::move(cleared.kept);
    if (cleared.library_ends > 0) {
      ++checked->record.library_ends;
      checked->changed = true;
    }
  }
  if (checked->changed) {
    // The count alone unwritten costs only a later stop more.
    auto written = write_atomic(set_dir() / "verified.json", verified_json(checked->record));
    if (!written && files_changed) outcome.unrecorded = written.error();
    std::lock_guard guard(read_whole_lock_);
    if (intact && outcome.unrecorded)
      unwritten_ = checked->record;
    else
      unwritten_.reset();
  }
  // Every file has been read: what the marks warned of is now in the record.
  if (unfinished && !intact && !outcome.unrecorded) LoadMark::clear_unfinished(set_dir());
  if (intact && outcome.unread == 0) remember_read_whole(std::move(checked->record), std::move(kept));
  return outcome;
}

void Downloader::remember_read_whole(Verified record, std::vector<MarkSeen> answered) {
  std::lock_guard guard(read_whole_lock_);
  std::optional<std::string> refused;
  if (read_whole_) {
    // The marks an earlier read answered stay answered: this read found the set intact after them too.
    answered.insert(answered.end(), read_whole_->answered.begin(), read_whole_->answered.end());
    // Read again with the same stamps (another load never ended meanwhile), the set is what the library refused.
    if (read_whole_->record.files == record.files) refused = std::move(read_whole_->refused);
  }
  std::sort(answered.begin(), answered.end());
  answered.erase(std::unique(answered.begin(), answered.end()), answered.end());
  read_whole_ = ReadWhole{std::move(record), std::move(answered), std::move(refused)};
}

std::optional<Downloader::ReadWhole> Downloader::read_whole_now(bool refused_only) {
  std::optional<ReadWhole> known;
  {
    std::lock_guard guard(read_whole_lock_);
    if (!read_whole_ || (refused_only && !read_whole_->refused)) return std::nullopt;
    known = read_whole_;
  }
  if (!SetRecord::of(set_dir(), manifest, known->record).vouches_for_every_file()) return std::nullopt;
  return known;
}

std::vector<MarkSeen> Downloader::unfinished_loads() {
  std::vector<MarkSeen> marks = LoadMark::left_unfinished(set_dir());
  if (marks.empty()) return marks;
  if (auto known = read_whole_now(false))
    std::erase_if(marks, [&](const MarkSeen& mark) {
      return std::binary_search(known->answered.begin(), known->answered.end(), mark);
    });
  return marks;
}

SetRecord Downloader::record() {
  SetRecord on_disk = SetRecord::read(set_dir(), manifest);
  if (on_disk.matches()) return on_disk;
  std::optional<Verified> unwritten;
  {
    std::lock_guard guard(read_whole_lock_);
    unwritten = unwritten_;
  }
  if (!unwritten) return on_disk;
  SetRecord found = SetRecord::of(set_dir(), manifest, std::move(*unwritten));
  return found.vouches_for_every_file() ? found : on_disk;
}

std::optional<LibraryVerdict> Downloader::refusal(const SetRecord& record) {
  if (auto known = read_whole_now(true)) return LibraryVerdict{*known->refused, 0};
  const auto& verified = record.verified();
  if (verified && verified->library_ends >= kStopsBeforeRefusal && record.vouches_for_every_file())
    return LibraryVerdict{{}, verified->library_ends};
  return std::nullopt;
}

void Downloader::refuse(std::string error) {
  std::lock_guard guard(read_whole_lock_);
  if (read_whole_) read_whole_->refused = std::move(error);
}

void Downloader::forget_refusal() {
  {
    std::lock_guard guard(read_whole_lock_);
    if (read_whole_) read_whole_->refused.reset();
  }
  reset_stopped_loads();
}

void Downloader::note_loaded() { reset_stopped_loads(); }

void Downloader::reset_stopped_loads() {
  auto counted = [&] {
    auto record = read_verified(set_dir() / "verified.json");
    return record && record->library_ends > 0 ? record : std::nullopt;
  };
  if (!counted()) return;
  std::lock_guard one_check(directory_lock(set_dir()));
  auto record = counted();
  if (!record) return;
  record->library_ends = 0;
  // Unwritten, the count stays until the next load that ends.
  (void)write_atomic(set_dir() / "verified.json", verified_json(*record));
}

bool is_verified(const Downloader& d) { return SetRecord::read(d.set_dir(), d.manifest).matches(); }

std::expected<bool, std::error_code> verify_installed(Downloader& d) {
  auto checked = d.check_installed(CheckDepth::Record);
  if (!checked) return std::unexpected(checked.error());
  // Every file found intact: a record that could not be written costs only
  // reading the files it would have vouched for again.
  if (checked->unrecorded && !checked->installed()) return std::unexpected(checked->unrecorded);
  return checked->installed();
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
