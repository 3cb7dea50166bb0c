#include "download/part_unpacker.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/last_error.h"

namespace speech {
namespace {

namespace fs = std::filesystem;
using common::last_error;

// Large pieces: few hand-overs between the stages, few system calls.
constexpr std::size_t kPackedBuffers = 3, kPackedBuffer = 1 << 20;
constexpr std::size_t kOutputBuffers = 4, kOutputBuffer = 1 << 20;
// Written bytes of a file whose write-back is started while more are written,
// so that its sync at the end waits for little.
constexpr std::uint64_t kWriteBackStep = 8 << 20;

}  // namespace

std::expected<void, std::error_code> open_at(common::UniqueFd& fd, const fs::path& path, std::uint64_t length) {
  fd = common::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(last_error());
  auto offset = static_cast<off_t>(length);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  // Only a file that needs it is cut: ext4 writes a file cut to nothing out
  // to disk when it is closed, a part file too, which is removed unsynced
  // once its part is in place.
  if (st.st_size != offset && ::ftruncate(fd.get(), offset) != 0) return std::unexpected(last_error());
  if (::lseek(fd.get(), offset, SEEK_SET) < 0) return std::unexpected(last_error());
  return {};
}

void PartUnpacker::InflateEnd::operator()(inflate_state* state) const { delete state; }

PartUnpacker::PartUnpacker(const Part& p, common::Sha256* file_hash) : part_(p), file_hash_(file_hash) {}

PartUnpacker::~PartUnpacker() {
  // The inflating stage may wait for an output buffer: both rings stop
  // before either joins its threads.
  if (output_ring_) output_ring_->stop();
  if (packed_ring_) packed_ring_->stop();
}

std::expected<void, std::error_code> PartUnpacker::open(const fs::path& file_path) {
  if (part_.offset == 0) {
    std::error_code ignored;
    fs::remove(file_path, ignored);
  }
  if (auto opened = open_at(out_, file_path, part_.offset); !opened) return opened;
  state_.reset(new inflate_state);
  isal_inflate_init(state_.get());
  state_->crc_flag = ISAL_GZIP;  // the header read, the trailer's CRC-32 and length checked
  written_ = written_back_ = part_.offset;

  std::vector<BufferRing::Stage> output_stages = {
      [this](std::span<const char> bytes) { return write(bytes); },
      [this](std::span<const char> bytes) {
        content_hash_.update(std::string_view(bytes.data(), bytes.size()));
        return true;
      },
  };
  if (file_hash_)
    output_stages.push_back([this](std::span<const char> bytes) {
      file_hash_->update(std::string_view(bytes.data(), bytes.size()));
      return true;
    });
  output_ring_ = std::make_unique<BufferRing>(kOutputBuffers, kOutputBuffer, std::move(output_stages));
  packed_ring_ = std::make_unique<BufferRing>(
      kPackedBuffers, kPackedBuffer,
      std::vector<BufferRing::Stage>{[this](std::span<const char> packed) { return inflate(packed); },
                                     [this](std::span<const char> packed) {
                                       packed_hash_.update(std::string_view(packed.data(), packed.size()));
                                       return true;
                                     }});
  return {};
}

std::span<char> PartUnpacker::next_buffer() { return packed_ring_->next_buffer(); }

void PartUnpacker::hand_over(std::size_t length) { packed_ring_->hand_over(length); }

// Inflates straight into the output buffers, each handed to the writing and
// hashing stages once full. Once a write failed the bytes are only let
// through, for the packed digest.
bool PartUnpacker::inflate(std::span<const char> packed) {
  if (unwritable_) return true;
  if (ended_) {  // bytes after the member
    broken_ = true;
    return false;
  }
  state_->next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(packed.data()));
  state_->avail_in = static_cast<std::uint32_t>(packed.size());
  for (;;) {
    if (output_.empty()) {
      output_ = output_ring_->next_buffer();
      if (output_.empty()) {  // a write failed
        unwritable_ = true;
        return true;
      }
    }
    state_->next_out = reinterpret_cast<std::uint8_t*>(output_.data() + produced_);
    state_->avail_out = static_cast<std::uint32_t>(output_.size() - produced_);
    int status = isal_inflate(state_.get());
    std::size_t made = output_.size() - produced_ - state_->avail_out;
    produced_ += made;
    count_ += made;
    if ((status != ISAL_DECOMP_OK && status != ISAL_END_INPUT) || count_ > part_.size) {
      broken_ = true;
      return false;
    }
    bool full = state_->avail_out == 0;
    if (full) {
      output_ring_->hand_over(produced_);
      output_ = {};
      produced_ = 0;
    }
    if (state_->block_state == ISAL_BLOCK_FINISH) {
      ended_ = true;
      // Whole bytes it read past the trailer are given back in avail_in.
      broken_ = state_->avail_in > 0 || state_->read_in_length >= 8;
      return !broken_;
    }
    if (state_->avail_in == 0 && !full) return true;  // all it was given is taken in
  }
}

bool PartUnpacker::write(std::span<const char> bytes) {
  if (auto error = common::write_all(out_.get(), {bytes.data(), bytes.size()})) {
    error_ = error;
    return false;
  }
  written_ += bytes.size();
  if (written_ - written_back_ >= kWriteBackStep) {
    // Only a head start for the sync at the end; a failure shows there.
    (void)::sync_file_range(out_.get(), static_cast<off_t>(written_back_), static_cast<off_t>(written_ - written_back_),
                            SYNC_FILE_RANGE_WRITE);
    written_back_ = written_;
  }
  return true;
}

std::expected<bool, std::error_code> PartUnpacker::drain() {
  if (drained_) return *drained_;
  bool taken = packed_ring_->finish();
  // The inflating stage has ended: its last output buffer is its owner's now.
  if (taken && produced_ > 0) output_ring_->hand_over(produced_);
  output_ = {};
  produced_ = 0;
  bool written = output_ring_->finish();
  if (error_)
    drained_ = std::unexpected(error_);
  else
    drained_ = taken && written && !broken_;
  return *drained_;
}

// Bytes other than the published ones fail the part before anything that
// came of unpacking them, a failed write included.
std::expected<bool, std::error_code> PartUnpacker::finish() {
  auto consistent = drain();
  if (packed_hash_.finish_hex() != part_.packed_sha256) return false;
  if (!consistent || !*consistent) return consistent;
  if (!ended_ || count_ != part_.size || content_hash_.finish_hex() != part_.sha256) return false;
  if (::fsync(out_.get()) != 0) return std::unexpected(last_error());
  return true;
}

std::expected<void, std::error_code> PartUnpacker::reject() {
  if (::ftruncate(out_.get(), static_cast<off_t>(part_.offset)) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<bool, std::error_code> feed_from_file(const fs::path& part_path, std::uint64_t length,
                                                    PartUnpacker& unpacker) {
  common::UniqueFd in(::open(part_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(last_error());
  while (length > 0) {
    std::span<char> buffer = unpacker.next_buffer();
    if (buffer.empty()) return false;
    std::size_t filled = 0, wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    while (filled < wanted) {
      ssize_t n = ::read(in.get(), buffer.data() + filled, wanted - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(last_error());
      if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));  // shorter than a moment ago
      filled += static_cast<std::size_t>(n);
    }
    unpacker.hand_over(filled);
    length -= filled;
  }
  return true;
}

}  // namespace speech
