// The data root's small records (progress, staging state, verification
// record), how they are written, and the cross-process lock. What the
// verification record says of a set is judged in set_record.h.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "models/manifest.h"

namespace speech {

// `<root>/.progress.json`: the running download of the lock holder.
struct Progress {
  std::string set;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint32_t pid = 0;

  bool operator==(const Progress&) const = default;
};

// `<root>/.partial/<set>/state.json`: what a staging directory already holds.
struct PartialState {
  std::string set;
  std::vector<std::string> done;    // part names in place in files/
  std::vector<std::string> reused;  // file paths taken whole from another set

  bool operator==(const PartialState&) const = default;
};

// What, beside its length and modification time, tells that a file is the
// one whose content was hashed: its inode and its change time, which every
// write, rename, link and change of mode moves on and no program can set back.
struct FileStamp {
  std::uint64_t inode = 0;
  std::uint64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// One file of a `Verified` record.
struct Seen {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  // Present when the file's content matched its digest while it had this
  // stamp (and this size and time); records of earlier releases have none.
  std::optional<FileStamp> stamp;
  // The file was missing or did not hold what the manifest names (size and
  // time are then 0, which no earlier release takes for a match).
  bool damaged = false;
  bool operator==(const Seen&) const = default;
};

// `<root>/<set>/verified.json`.
struct Verified {
  std::string set;
  std::vector<Seen> files;
  // Starts that found that the recognition library ended the process during
  // a load of the set by these stamps, while every file held what the
  // manifest names, since the set last loaded. Written only when not 0. The
  // "stopped_loads" of earlier releases, which counted kills too, is not read.
  std::uint32_t library_ends = 0;
  bool operator==(const Verified&) const = default;
};

std::string progress_json(const Progress& p);
std::string partial_state_json(const PartialState& s);
std::string verified_json(const Verified& v);
// A record that cannot be read or parsed is absent.
std::optional<Progress> read_progress(const std::filesystem::path& path);
std::optional<PartialState> read_partial_state(const std::filesystem::path& path);
std::optional<Verified> read_verified(const std::filesystem::path& path);

// Replaces `target` through the sibling "<stem>.tmp-<pid>" (made unique per
// writer within the process, so two threads never share one), synced, mode 0666.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Removes the records' temporary files that a writer killed mid-write left
// under `root` for these sets: `.progress`, each set's staging `state` and
// `verified` records (the latter also in the staging `files/`).
void remove_stale_record_temporaries(const std::filesystem::path& root, const std::vector<std::string>& sets);

// The modification time in nanoseconds since 1970; 0 before the epoch.
std::uint64_t modified_ns(const struct stat& metadata);

// The metadata of `path` (links followed), or none.
std::optional<struct stat> metadata_of(const std::filesystem::path& path);

FileStamp stamp_of(const struct stat& metadata);

// Bytes available to unprivileged users on the file system of `path` or of
// its nearest existing ancestor; none when it cannot tell.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

// `<root>/.lock`: a whole-file advisory lock that conflicts between two opens,
// also within one process. Closing the file releases the lock.
class LockFile {
 public:
  static std::expected<LockFile, std::error_code> open(const std::filesystem::path& path, bool create);

  // True when taken, false when someone else holds it; an error otherwise.
  std::expected<bool, std::error_code> try_lock();
  void unlock();

 private:
  explicit LockFile(common::UniqueFd fd) : fd_(std::move(fd)) {}
  common::UniqueFd fd_;
};

}  // namespace speech
