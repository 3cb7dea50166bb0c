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
#include <vector>

#include "download/data_root.h"
#include "download/ranged_fetcher.h"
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

// Built once by main and shared by the Service, its verification threads and
// the download thread. The fields are fixed; the state and the verifier lock
// are the only things that change.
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

  // Held by whoever checks or replaces the installed directory (a full
  // verification, the download's final check and installation), so that one
  // never judges or deletes what the other is writing.
  std::mutex& verifier_lock() { return verifier_; }

 private:
  mutable std::mutex state_lock_;  // guards state_
  DownloadState state_;
  std::mutex verifier_;
};

// The installed set's record still matches its files (metadata only).
bool is_verified(const Downloader& d);

// What a full check of the installed set found.
struct InstalledCheck {
  bool present = false;              // `<root>/<set>` is a directory
  std::vector<std::string> damaged;  // files missing or not holding what the manifest names
  bool installed() const { return present && damaged.empty(); }
};

// Checks the installed set when its record is stale, reading only the files
// whose stamp the record does not vouch for. The record then holds the stamps
// of the files that match and marks the others damaged; the directory stays,
// so that a download fetches only what is damaged.
std::expected<InstalledCheck, std::error_code> check_installed(Downloader& d);

// check_installed: true when the set is installed with a fresh record.
std::expected<bool, std::error_code> verify_installed(Downloader& d);

// Before the set is handed to the recognition library: the files whose content
// differs from the manifest (none when all match), reading only those whose
// stamp the record does not vouch for. The record learns the stamps of the
// files read and marks the damaged ones; failing to write it is no failure.
std::expected<std::vector<std::string>, std::error_code> check_before_load(Downloader& d);

// The progress of a download of this set that another holder of `<root>/.lock` runs.
std::optional<Progress> read_other_progress(const Downloader& d);

}  // namespace speech
