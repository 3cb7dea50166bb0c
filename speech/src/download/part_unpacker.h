// The unpacking pipeline of a download: one part's gzip bytes, as they come,
// inflated into its file at the part's offset and checked against the part's
// digests and length, on a thread of its own beside the one that reads them.
#pragma once

#include <zlib.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "common/unique_fd.h"
#include "models/manifest.h"

namespace speech {

// The size of each buffer the network is read into.
inline constexpr std::size_t kReadBuffer = 262144;

// Opens `path` for writing without truncating it, and cuts it to `length`.
std::expected<void, std::error_code> open_at(common::UniqueFd& fd, const std::filesystem::path& path,
                                             std::uint64_t length);

// Unpacks one part into its file as its packed bytes come, in order: checks
// the packed digest, inflates the single gzip member at the part's offset and
// checks its length and digest, feeding every byte written to `file_hash`
// too when one is given. Nothing is held beyond one output buffer. Used by
// one thread at a time.
class PartUnpacker {
 public:
  PartUnpacker(const Part& p, common::Sha256* file_hash) : part_(p), file_hash_(file_hash) {}
  ~PartUnpacker();
  PartUnpacker(const PartUnpacker&) = delete;
  PartUnpacker& operator=(const PartUnpacker&) = delete;

  // A file is rebuilt from scratch with its first part; a later part drops
  // whatever an earlier attempt left after its offset.
  std::expected<void, std::error_code> open(const std::filesystem::path& file_path);
  // False once the bytes cannot be this part (corrupt data, too much output).
  std::expected<bool, std::error_code> feed(std::span<const char> bytes);
  // After the last packed byte: true when the part is complete and correct
  // (its file then synced to disk); false after which `reject` undoes it.
  std::expected<bool, std::error_code> finish();
  std::expected<void, std::error_code> reject();

 private:
  std::expected<void, std::error_code> write(std::size_t produced);

  const Part& part_;
  common::Sha256* file_hash_;
  common::UniqueFd out_;
  z_stream z_{};
  bool started_ = false, ended_ = false, broken_ = false;
  std::uint64_t count_ = 0, written_back_ = 0;
  common::Sha256 packed_hash_, content_hash_;
  std::vector<unsigned char> output_;
};

// Unpacks on a thread of its own while the reading thread fetches the next
// bytes: the network is drained while the bytes before are inflated, hashed
// and written. The bytes pass through a few buffers, each filled by the
// reading thread and handed over whole; when no thread can be started, each
// is unpacked where it is handed over. Owned by the reading thread.
class UnpackPipe {
 public:
  explicit UnpackPipe(PartUnpacker& unpacker);
  ~UnpackPipe() { stop(); }
  UnpackPipe(const UnpackPipe&) = delete;
  UnpackPipe& operator=(const UnpackPipe&) = delete;

  // The buffer to read the next bytes into, once the unpacker is done with
  // it; empty once the unpacker has failed (no use fetching the rest).
  std::span<char> next_buffer();
  // The first `length` bytes of the buffer go to the unpacker.
  void hand_over(std::size_t length);
  // Once every byte handed over is unpacked: false when they failed a check.
  std::expected<bool, std::error_code> finish();

 private:
  static constexpr std::size_t kBuffers = 4;

  void stop();
  void unpack_handed_over();
  void unpack(const char* bytes, std::size_t length);

  PartUnpacker& unpacker_;
  std::array<std::vector<char>, kBuffers> buffers_;
  std::mutex lock_;  // guards the counts, lengths_ and closed_
  std::condition_variable changed_;
  std::array<std::size_t, kBuffers> lengths_{};
  std::uint64_t handed_ = 0, unpacked_ = 0;
  bool closed_ = false;
  std::atomic<bool> failed_{false};
  std::error_code error_;
  std::thread worker_;
};

// Feeds the first `length` bytes of the part file to the unpacker: what an
// earlier attempt received.
std::expected<bool, std::error_code> feed_from_file(const std::filesystem::path& part_path, std::uint64_t length,
                                                    PartUnpacker& unpacker);

}  // namespace speech
