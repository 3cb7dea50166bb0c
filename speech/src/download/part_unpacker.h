// The unpacking of a download: one part's gzip bytes, as they come, inflated
// into its file at the part's offset and checked, on threads of their own
// beside the one that reads the bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "common/sha256.h"
#include "common/unique_fd.h"
#include "download/buffer_ring.h"
#include "models/manifest.h"

struct inflate_state;

namespace speech {

// Opens `path` for writing without truncating it, and cuts it to `length`.
std::expected<void, std::error_code> open_at(common::UniqueFd& fd, const std::filesystem::path& path,
                                             std::uint64_t length);

// Unpacks one part into its file as its packed bytes come, in order. The
// part passes when its packed bytes are the published ones (their SHA-256
// is the part's `packed_sha256`), one gzip member with nothing after it, the
// CRC-32 and length in the member's trailer match what it inflates to, and
// that is the part's size with the part's SHA-256.
//
// The stages run on threads of their own: hashing the packed bytes beside
// inflating them, then writing the file beside hashing what it inflates to
// (the part's digest, and `file_hash` when given, which so sees every byte
// written). The bytes pass between them in a few fixed buffers, each read in
// place by every stage after the one that filled it. Used by one thread,
// which hands the packed bytes over.
class PartUnpacker {
 public:
  PartUnpacker(const Part& p, common::Sha256* file_hash);
  // Stops every stage at once: a part left unfinished is cut off its file
  // by the next attempt's `open`.
  ~PartUnpacker();
  PartUnpacker(const PartUnpacker&) = delete;
  PartUnpacker& operator=(const PartUnpacker&) = delete;

  // A file is rebuilt from scratch with its first part; a later part drops
  // whatever an earlier attempt left after its offset.
  std::expected<void, std::error_code> open(const std::filesystem::path& file_path);
  // The buffer for the next packed bytes, once the stages have room; empty
  // once the bytes so far cannot be this part. After a failed write the
  // packed bytes are still taken and hashed, only no longer inflated: which
  // of the two failures the part's end reports depends on them.
  std::span<char> next_buffer();
  // The first `length` bytes of that buffer go to the stages.
  void hand_over(std::size_t length);
  // Waits until every stage is done with the bytes handed over: false when
  // they cannot begin the part; or the error of a write. Nothing more is
  // handed over afterwards.
  std::expected<bool, std::error_code> drain();
  // After the last packed byte: drains, then false when the packed bytes
  // are not the published ones, whatever came of unpacking them; else the
  // error of a write; else true when the part is complete and correct (its
  // file then synced to disk), false otherwise. After false `reject` undoes
  // the part.
  std::expected<bool, std::error_code> finish();
  std::expected<void, std::error_code> reject();

 private:
  struct InflateEnd {
    void operator()(inflate_state* state) const;
  };

  // The stages; false stops the part.
  bool inflate(std::span<const char> packed);
  bool write(std::span<const char> bytes);

  const Part& part_;
  common::Sha256* file_hash_;
  common::UniqueFd out_;

  // The inflating stage's own.
  std::unique_ptr<inflate_state, InflateEnd> state_;
  std::span<char> output_;  // the output buffer being filled
  std::size_t produced_ = 0;
  std::uint64_t count_ = 0;
  bool ended_ = false, broken_ = false, unwritable_ = false;
  std::optional<std::expected<bool, std::error_code>> drained_;

  // The writing stage's own.
  std::uint64_t written_ = 0, written_back_ = 0;
  std::error_code error_;

  common::Sha256 packed_hash_;   // the packed hashing stage's own
  common::Sha256 content_hash_;  // the content hashing stage's own

  // Inflated bytes, filled by the inflating stage; then the packed bytes,
  // filled by the owner's thread, taken by the inflating and the packed
  // hashing stages.
  std::unique_ptr<BufferRing> output_ring_, packed_ring_;
};

// Hands the first `length` bytes of the part file to the unpacker: what an
// earlier attempt received. False once they cannot be the part.
std::expected<bool, std::error_code> feed_from_file(const std::filesystem::path& part_path, std::uint64_t length,
                                                    PartUnpacker& unpacker);

}  // namespace speech
