// Whether an installed model set holds what its manifest names: what its
// `verified.json` says of it, and what reading its files shows. Every answer
// to "is this set good" is made here, with two words kept apart:
//   - a record *matches* its set when every file still has the length and
//     modification time it was recorded with and none is marked damaged; the
//     status goes by that, as earlier releases do, and no content is read;
//   - a record *vouches* for one file's content when the file still has the
//     very stamp (inode and change time), length and time it had while its
//     content matched its digest; only such a file is ever taken unread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "download/data_root.h"
#include "models/manifest.h"

namespace speech {

// A set directory's `verified.json` as it describes the manifest's files, in
// order; a record of another set, of other files or in another order is none.
class SetRecord {
 public:
  enum class Verdict {
    Stale,    // no record, or a file's length or time changed
    Matches,  // every file as recorded
    Damaged,  // the record names files found damaged
  };

  static SetRecord read(const std::filesystem::path& directory, const Manifest& manifest);
  // A record kept elsewhere (such as what a check found) as it describes the set in `directory`.
  static SetRecord of(const std::filesystem::path& directory, const Manifest& manifest, Verified verified) {
    return SetRecord(directory, manifest, std::move(verified));
  }

  // Reads the files' metadata: whether the record matches its set.
  Verdict verdict() const;
  bool matches() const { return verdict() == Verdict::Matches; }
  // The files the record marks damaged, in manifest order.
  std::vector<std::string> damaged() const;
  // The record vouches for the content of the manifest's file `index` while
  // the file has this metadata.
  bool vouches_for(std::size_t index, const struct stat& metadata) const;
  // Reads the files' metadata: the record vouches for every file as it is now.
  bool vouches_for_every_file() const;

  const std::optional<Verified>& verified() const { return verified_; }

 private:
  SetRecord(std::filesystem::path directory, const Manifest& manifest, std::optional<Verified> verified)
      : directory_(std::move(directory)), manifest_(&manifest), verified_(std::move(verified)) {}
  std::filesystem::path directory_;
  const Manifest* manifest_;
  std::optional<Verified> verified_;
};

// How much of what the record vouches for a check of the files takes unread.
enum class Trust {
  Stamps,   // a file the record vouches for is not read
  Nothing,  // every file is read
};

// What a check of a set's files found: the record to keep (with the stops
// of the directory's record while every file keeps its stamp), and the
// manifest paths of the files that are missing or do not hold what it names.
struct FilesCheck {
  Verified record;
  std::vector<std::string> damaged;
  bool changed = false;    // the record differs from the directory's `verified.json`
  std::size_t unread = 0;  // files taken on the record's word, unread
};

// Checks every file of the set in `directory` against its manifest, reading
// those that are not in `trusted` and, unless `trust` says otherwise, that
// the directory's record does not vouch for. Writes nothing.
std::expected<FilesCheck, std::error_code> check_files(const std::filesystem::path& directory, const Manifest& manifest,
                                                       const std::set<std::string>& trusted,
                                                       Trust trust = Trust::Stamps);

// check_files, then writes `verified.json` when every file matches: true; false when one differs.
std::expected<bool, std::error_code> record_verified(const std::filesystem::path& directory, const Manifest& manifest,
                                                     const std::set<std::string>& trusted);

// After a hard link to the manifest's file `index`, whose content the
// directory's record vouched for with the metadata `before`: the link moved
// the file's change time on and nothing else, so the record vouches for it
// with its new stamp. Nothing changes when it changed otherwise; a failure to
// write the record costs only a later read of the file.
void restamp_after_link(const std::filesystem::path& directory, const Manifest& manifest, std::size_t index,
                        const struct stat& before);

}  // namespace speech
