// One model set the service knows: where it lives, where it comes from, and
// what this process is doing with it right now.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "download/data_root.h"
#include "download/load_mark.h"
#include "download/ranged_fetcher.h"
#include "download/set_record.h"
#include "models/manifest.h"

namespace speech {

struct DownloadState {
  enum class Kind { None, Downloading, Verifying };
  Kind kind = Kind::None;
  std::uint64_t done = 0;
  std::uint64_t total = 0;

  static DownloadState none() { return {}; }
  static DownloadState downloading(std::uint64_t done, std::uint64_t total) { return {Kind::Downloading, done, total}; }
  static DownloadState verifying() { return {Kind::Verifying}; }
  bool operator==(const DownloadState&) const = default;
};

using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// How far a check of an installed set takes what its record says on trust.
enum class CheckDepth {
  Record,   // a record that matches the set stands for it, as for the status
  Stamps,   // each file the record vouches for is taken unread, the others are read
  Content,  // every file is read
};

// What a check of the installed set found.
struct InstalledCheck {
  bool present = false;              // `<root>/<set>` is a directory
  std::vector<std::string> damaged;  // files missing or not holding what the manifest names
  std::size_t unread = 0;            // files taken on the record's word
  std::error_code unrecorded;        // what the record could not be written for
  bool installed() const { return present && damaged.empty(); }
};

// Why the recognition library is not handed the installed set again while
// its files keep their stamps, though every file holds what the manifest names.
struct LibraryVerdict {
  std::string error;                // the library's error on the set, or
  std::uint32_t stopped_loads = 0;  // the loads in a row the library ended the process during
};

// Built once by main and shared by the Service, its verification threads and
// the download thread. The fields are fixed; what changes is the download
// state and what the process learnt of the set by reading it whole. Checks of
// the installed directory and its replacement take that directory's lock, one
// per directory in the process, so that one never judges or deletes what the
// other is writing; a download that also mends another set's directory takes
// that one's after its own.
class Downloader {
 public:
  Downloader(std::filesystem::path root, Manifest manifest, std::string base_url, std::vector<Manifest> others,
             std::shared_ptr<RangedFetcher> fetcher, FreeSpaceProbe free_space_probe);

  const std::filesystem::path root;
  const Manifest manifest;
  const std::string base_url;          // part URLs are appended to it directly
  const std::vector<Manifest> others;  // sets whose installed files may be reused
  const std::shared_ptr<RangedFetcher> fetcher;
  const FreeSpaceProbe free_space_probe;

  // `<root>/<set>`
  std::filesystem::path set_dir() const { return root / manifest.set; }

  DownloadState state() const;
  void set_download_state(DownloadState state);

  // Checks the installed set, reading what `depth` does not take on trust,
  // or everything when a load of it began and never ended. The record then
  // holds the stamps of the files that match and marks the others damaged;
  // the directory stays, so that a download fetches only what is damaged.
  // A Record check shows the set as verifying while it reads. A read of
  // every file that finds them intact answers the marks of the loads that
  // never ended, whether or not they can be removed, while the files keep
  // their stamps; one that removes such marks counts a stopped load when
  // one of them tells of the library's end.
  std::expected<InstalledCheck, std::error_code> check_installed(CheckDepth depth);

  // The marks of loads of the set that never ended, none of which runs now,
  // that no read of the set in this process has answered.
  std::vector<MarkSeen> unfinished_loads();

  // The set's record: its `verified.json`, or what the last check found
  // where it could not write that (a full disk, a read-only data root),
  // while every file keeps the stamp it had then.
  SetRecord record();

  // The verdict that keeps the set from the library, if any: its error on
  // the set as this process last read it whole, or the library ending the
  // process during `kStopsBeforeRefusal` loads in a row (`record` is the set's own).
  std::optional<LibraryVerdict> refusal(const SetRecord& record);
  static constexpr std::uint32_t kStopsBeforeRefusal = 2;
  // The library answered `error` on the set right after a check read it
  // whole and found it intact: kept while the files keep their stamps.
  void refuse(std::string error);
  // A download ended well: the set is handed to the library again.
  void forget_refusal();
  // The library loaded the set: the stopped loads counted so far are past.
  void note_loaded();

  // Runs `step` (replacing files of the installed set) while no check of it runs.
  template <class Step>
  auto replacing_installed(Step&& step) {
    return replacing_in(set_dir(), std::forward<Step>(step));
  }
  // The same for another set's directory, which a repair of this one mends.
  template <class Step>
  static auto replacing_in(const std::filesystem::path& directory, Step&& step) {
    std::lock_guard guard(directory_lock(directory));
    return step();
  }
  // Runs `step` (a hard link to one of the set's files and the record's new
  // stamp for it, or a look at whether the record vouches for a file) so
  // that no look sees the change time the link moved on before the record
  // holds it. Held only for a few file operations.
  template <class Step>
  static auto with_stamps_of(const std::filesystem::path& directory, Step&& step) {
    std::lock_guard guard(stamps_lock(directory));
    return step();
  }

 private:
  // The lock over one installed set's directory.
  static std::mutex& directory_lock(const std::filesystem::path& directory);
  // The lock over the stamps its record holds.
  static std::mutex& stamps_lock(const std::filesystem::path& directory);

  // What this process learnt of the set by reading it whole. It holds while
  // every file keeps the stamp the record gives it.
  struct ReadWhole {
    Verified record;
    std::vector<MarkSeen> answered;      // marks of unended loads then that could not be removed
    std::optional<std::string> refused;  // the library's error on the set as read
  };
  void remember_read_whole(Verified record, std::vector<MarkSeen> answered);
  // What was learnt, when it still holds; with `refused_only`, only when it holds a refusal.
  std::optional<ReadWhole> read_whole_now(bool refused_only);
  // Counts no stopped load any more.
  void reset_stopped_loads();

  mutable std::mutex state_lock_;  // guards state_
  DownloadState state_;
  std::mutex read_whole_lock_;  // guards read_whole_ and unwritten_; no other lock is taken while it is held
  std::optional<ReadWhole> read_whole_;
  std::optional<Verified> unwritten_;  // what the last check found intact and could not record
};

// The installed set's record matches its files (metadata only).
bool is_verified(const Downloader& d);

// A Record check: true when the set is installed with a fresh record, or
// with every file found intact where the record cannot be written.
std::expected<bool, std::error_code> verify_installed(Downloader& d);

// The progress of a download of this set that another holder of `<root>/.lock` runs.
std::optional<Progress> read_other_progress(const Downloader& d);

}  // namespace speech
