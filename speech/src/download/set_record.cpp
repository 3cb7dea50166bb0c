/*
 * Decides whether a model set's files on disk still hold what its manifest names, going by the
 * stored record, the files' metadata and, where those do not settle it, their SHA-256. Recorded
 * and manifest files are paired by position, so a record read from disk counts as none unless both
 * lists name the same paths in the same order. check_files builds a fresh record beside the old
 * one, and record_verified stores it once no file is damaged. restamp_after_link renews a single
 * stamp in the stored record without reading content.
 */
#include "download/set_record.h"

#include "models/sha256.h"

namespace speech {
namespace {

// The directory's record when it describes the manifest's files, in order.
std::optional<Verified> verified_record_of(const std::filesystem::path& directory, const Manifest& manifest) {
  auto record = read_verified(directory / "verified.json");
  // The counts are compared first, so the loop below can index both lists with one `i`.
  if (!record || record->set != manifest.set || record->files.size() != manifest.files.size()) return std::nullopt;
  for (std::size_t i = 0; i < manifest.files.size(); ++i)
    if (record->files[i].path != manifest.files[i].path) return std::nullopt;
  return record;
}

}  // namespace

SetRecord SetRecord::read(const std::filesystem::path& directory, const Manifest& manifest) {
  // Only the manifest's address is kept, so the manifest must outlive the SetRecord.
  return SetRecord(directory, manifest, verified_record_of(directory, manifest));
}

std::vector<std::string> SetRecord::damaged() const {
  std::vector<std::string> paths;
  if (verified_)
    for (const Seen& seen : verified_->files)
      if (seen.damaged) paths.push_back(seen.path);
  return paths;
}

SetRecord::Verdict SetRecord::verdict() const {
  if (!verified_) return Verdict::Stale;
  // Asked before any metadata: check_files records a damaged file with length and time 0, which
  // the loop below would report as Stale.
  if (!damaged().empty()) return Verdict::Damaged;
  for (std::size_t i = 0; i < manifest_->files.size(); ++i) {
    const Seen& seen = verified_->files[i];
    auto st = metadata_of(directory_ / seen.path);
    if (!st) return Verdict::Stale;
    auto length = static_cast<std::uint64_t>(st->st_size);
    if (length != manifest_->files[i].size || length != seen.size || modified_ns(*st) != seen.mtime_ns)
      return Verdict::Stale;
  }
  return Verdict::Matches;
}

bool SetRecord::vouches_for(std::size_t index, const struct stat& metadata) const {
  if (!verified_ || index >= manifest_->files.size()) return false;
  const Seen& seen = verified_->files[index];
  auto length = static_cast<std::uint64_t>(metadata.st_size);
  // An entry without a stamp can still match its set, but it never vouches for content.
  return !seen.damaged && seen.stamp && length == manifest_->files[index].size && length == seen.size &&
         modified_ns(metadata) == seen.mtime_ns && *seen.stamp == stamp_of(metadata);
}

bool SetRecord::vouches_for_every_file() const {
  if (!verified_) return false;
  for (std::size_t i = 0; i < manifest_->files.size(); ++i) {
    auto st = metadata_of(directory_ / manifest_->files[i].path);
    if (!st || !vouches_for(i, *st)) return false;
  }
  return true;
}

std::expected<FilesCheck, std::error_code> check_files(const std::filesystem::path& directory, const Manifest& manifest,
                                                       const std::set<std::string>& trusted, Trust trust) {
  SetRecord old = SetRecord::read(directory, manifest);
  FilesCheck check{{manifest.set, {}}, {}, false, 0};
  auto damaged = [&](const SetFile& file) {
    check.damaged.push_back(file.path);
    // A damaged file still gets an entry, so that positions in the record stay those of the
    // manifest.
    check.record.files.push_back({file.path, 0, 0, std::nullopt, true});
  };
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const SetFile& file = manifest.files[i];
    auto path = directory / file.path;
    // The stamp is taken before the content is read: a write meanwhile moves
    // the change time on, so the stamp cannot vouch for what it did not see.
    auto st = metadata_of(path);
    if (!st || static_cast<std::uint64_t>(st->st_size) != file.size) {
      damaged(file);
      continue;
    }
    // `trusted` wins over `trust`: even under Trust::Nothing a file named there is not hashed,
    // though its length was checked above.
    bool read = !trusted.contains(file.path) && !(trust == Trust::Stamps && old.vouches_for(i, *st));
    if (!trusted.contains(file.path) && !read) ++check.unread;
    if (read) {
      auto digest = sha256_file(path);
      // A file that cannot be read ends the whole check with the error; it is not counted as
      // damaged.
      if (!digest) return std::unexpected(digest.error());
      if (*digest != file.sha256) {
        damaged(file);
        continue;
      }
    }
    check.record.files.push_back({file.path, file.size, modified_ns(*st), stamp_of(*st), false});
  }
  // The stops counted belong to the files as they were: changed, they are tried anew.
  if (old.verified() && old.verified()->files == check.record.files)
    check.record.library_ends = old.verified()->library_ends;
  // Compared after the stops are carried over: otherwise an unchanged set with a count above zero
  // would be reported as changed.
  check.changed = !old.verified() || *old.verified() != check.record;
  return check;
}

std::expected<bool, std::error_code> record_verified(const std::filesystem::path& directory, const Manifest& manifest,
                                                     const std::set<std::string>& trusted) {
  auto check = check_files(directory, manifest, trusted);
  if (!check) return std::unexpected(check.error());
  // The stored record stays as it was when a file is damaged.
  if (!check->damaged.empty()) return false;
  if (auto written = write_atomic(directory / "verified.json", verified_json(check->record)); !written)
    return std::unexpected(written.error());
  return true;
}

void restamp_after_link(const std::filesystem::path& directory, const Manifest& manifest, std::size_t index,
                        const struct stat& before) {
  SetRecord record = SetRecord::read(directory, manifest);
  if (!record.vouches_for(index, before)) return;
  auto now = metadata_of(directory / manifest.files[index].path);
  // Another inode, length or modification time means more than a link happened, so the old stamp
  // stays and no longer vouches for the file.
  if (!now || now->st_ino != before.st_ino || now->st_size != before.st_size ||
      modified_ns(*now) != modified_ns(before))
    return;
  Verified updated = *record.verified();
  updated.files[index].stamp = stamp_of(*now);
  (void)write_atomic(directory / "verified.json", verified_json(updated));
}

}  // namespace speech
