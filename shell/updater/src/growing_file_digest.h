// BLAKE2b-512 of a file while it is being written, so that a download's
// signature check needs no second pass over the file once the last byte is in.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/unique_fd.h"

namespace updater {

// A thread of its own reads back, through a descriptor of its own, each range
// of the file that the writer has announced as written, and hashes it: the
// digest is of the bytes in the file, not of what the writer meant to write.
//
// Made and owned by the writing thread, which alone calls written() and
// finish(); the hashing thread only reads the file. `mutex_` guards
// `announced_`, `closing_`, `abandoned_`, `hashed_` and `result_`; the
// destructor stops the thread (abandoning the hash) and joins it.
class GrowingFileDigest {
 public:
  using Digest = std::array<std::uint8_t, 64>;

  // Nothing when the file cannot be opened or the thread cannot start.
  static std::unique_ptr<GrowingFileDigest> start(const std::filesystem::path& file);
  ~GrowingFileDigest();
  GrowingFileDigest(const GrowingFileDigest&) = delete;
  GrowingFileDigest& operator=(const GrowingFileDigest&) = delete;

  // The file now holds at least `bytes` bytes from its start.
  void written(std::uint64_t bytes);
  // Waits until all announced bytes are hashed; the digest of the whole file,
  // or what went wrong reading it (a file longer than announced included).
  std::expected<Digest, std::string> finish();

 private:
  explicit GrowingFileDigest(common::UniqueFd fd);
  void run();

  common::UniqueFd fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t announced_ = 0;
  bool closing_ = false;    // finish() waits: hash up to announced_, then end
  bool abandoned_ = false;  // the destructor: end now
  bool hashed_ = false;
  std::expected<Digest, std::string> result_;
  std::thread thread_;
};

}  // namespace updater
