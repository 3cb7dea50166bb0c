// The download driver: fetches, checks and installs one model set under the
// data root, resuming from what earlier attempts left in its staging directory.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "cancel/cancel_token.h"
#include "download/downloader.h"

namespace speech {

struct DownloadError {
  enum class Kind { NoSpace, Damaged, Checksum, Stopped, Fetch, Io };
  Kind kind;
  std::string detail;                // part name, file path, fetch text or I/O error text
  std::uint64_t need = 0, have = 0;  // NoSpace, in bytes

  static DownloadError no_space(std::uint64_t need, std::uint64_t have) { return {Kind::NoSpace, {}, need, have}; }
  static DownloadError damaged(std::string part) { return {Kind::Damaged, std::move(part)}; }
  static DownloadError checksum(std::string path) { return {Kind::Checksum, std::move(path)}; }
  static DownloadError stopped() { return {Kind::Stopped, {}}; }
  static DownloadError fetch(std::string text) { return {Kind::Fetch, std::move(text)}; }
  static DownloadError io(const std::error_code& error) { return {Kind::Io, error.message()}; }

  // The message a failed download leaves for the status; empty for Stopped.
  std::string message() const;
};

// What the driver tells the rest of the service, and how often.
struct DownloadHooks {
  std::function<void()> broadcast;                                // the status changed
  std::function<void(std::uint64_t, std::uint64_t)> on_progress;  // done, total of this download
  std::chrono::milliseconds lock_poll{300};
  std::chrono::milliseconds progress_interval{500};
};

std::expected<void, DownloadError> download_set(Downloader& d, const DownloadHooks& hooks, CancelToken& token);

// Byte counts over a manifest and a staging state.
std::uint64_t size_done(const Manifest& m, const PartialState& s);
std::uint64_t total_packed(const Manifest& m, const PartialState& s);
std::uint64_t done_packed(const Manifest& m, const PartialState& s);

// A copy of a file in another installed set.
struct ReusableCopy {
  std::filesystem::path source;
  bool vouched = false;           // that set's record vouches for the copy's content: it is taken unread
  const Manifest* set = nullptr;  // that set
  std::size_t index = 0;          // the copy's place among its files
  struct stat metadata {};        // the copy's, when it was found
};
// The first copy of `file` in another set's directory, other than the file
// installed at its own path (which a repair replaces).
std::optional<ReusableCopy> find_reusable(const Downloader& d, const SetFile& file);

// "the speech model file ... kept ..." amounts: bytes as GB with one decimal.
std::string gigabytes(std::uint64_t bytes);

}  // namespace speech
