#include "download/part_unpacker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/last_error.h"

namespace speech {
namespace {

namespace fs = std::filesystem;
using common::last_error;

constexpr std::size_t kInflateOutput = 1 << 20;
// Written bytes of a file whose write-back is started while more are written,
// so that its sync at the end waits for little.
constexpr std::uint64_t kWriteBackStep = 8 << 20;

}  // namespace

std::expected<void, std::error_code> open_at(common::UniqueFd& fd, const fs::path& path, std::uint64_t length) {
  fd = common::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(last_error());
  auto offset = static_cast<off_t>(length);
  if (::ftruncate(fd.get(), offset) != 0 || ::lseek(fd.get(), offset, SEEK_SET) < 0)
    return std::unexpected(last_error());
  return {};
}

// ---- PartUnpacker ----

PartUnpacker::~PartUnpacker() {
  if (started_) inflateEnd(&z_);
}

std::expected<void, std::error_code> PartUnpacker::open(const fs::path& file_path) {
  if (part_.offset == 0) {
    std::error_code ignored;
    fs::remove(file_path, ignored);
  }
  if (auto opened = open_at(out_, file_path, part_.offset); !opened) return opened;
  if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK)
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  started_ = true;
  written_back_ = part_.offset;
  output_.resize(kInflateOutput);
  return {};
}

std::expected<bool, std::error_code> PartUnpacker::feed(std::span<const char> bytes) {
  packed_hash_.update(std::string_view(bytes.data(), bytes.size()));
  if (broken_) return false;
  if (ended_) return true;  // bytes after the member only count for the packed digest
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z_.avail_in = static_cast<uInt>(bytes.size());
  // A full output buffer may leave output of the input already taken.
  do {
    z_.next_out = output_.data();
    z_.avail_out = static_cast<uInt>(output_.size());
    int status = inflate(&z_, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) broken_ = true;
    std::size_t produced = output_.size() - z_.avail_out;
    count_ += produced;
    if (count_ > part_.size) broken_ = true;
    if (broken_) return false;
    if (auto written = write(produced); !written) return std::unexpected(written.error());
    ended_ = status == Z_STREAM_END;
  } while (!ended_ && (z_.avail_in > 0 || z_.avail_out == 0));
  return true;
}

std::expected<bool, std::error_code> PartUnpacker::finish() {
  bool good = !broken_ && ended_ && count_ == part_.size && content_hash_.finish_hex() == part_.sha256 &&
              packed_hash_.finish_hex() == part_.packed_sha256;
  if (!good) return false;
  if (::fsync(out_.get()) != 0) return std::unexpected(last_error());
  return true;
}

std::expected<void, std::error_code> PartUnpacker::reject() {
  if (::ftruncate(out_.get(), static_cast<off_t>(part_.offset)) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> PartUnpacker::write(std::size_t produced) {
  std::string_view piece(reinterpret_cast<const char*>(output_.data()), produced);
  content_hash_.update(piece);
  if (file_hash_) file_hash_->update(piece);
  if (auto error = common::write_all(out_.get(), piece)) return std::unexpected(error);
  std::uint64_t end = part_.offset + count_;
  if (end - written_back_ >= kWriteBackStep) {
    // Only a head start for the sync at the end; a failure shows there.
    (void)::sync_file_range(out_.get(), static_cast<off_t>(written_back_), static_cast<off_t>(end - written_back_),
                            SYNC_FILE_RANGE_WRITE);
    written_back_ = end;
  }
  return {};
}

// ---- UnpackPipe ----

UnpackPipe::UnpackPipe(PartUnpacker& unpacker) : unpacker_(unpacker) {
  for (auto& b : buffers_) b.resize(kReadBuffer);
  try {
    worker_ = std::thread([this] { unpack_handed_over(); });
  } catch (const std::system_error&) {
  }
}

std::span<char> UnpackPipe::next_buffer() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return handed_ - unpacked_ < kBuffers; });
  if (failed_) return {};
  return buffers_[handed_ % kBuffers];
}

void UnpackPipe::hand_over(std::size_t length) {
  if (!worker_.joinable()) {
    unpack(buffers_[handed_ % kBuffers].data(), length);
    ++handed_;
    ++unpacked_;
    return;
  }
  std::lock_guard guard(lock_);
  lengths_[handed_ % kBuffers] = length;
  ++handed_;
  changed_.notify_all();
}

std::expected<bool, std::error_code> UnpackPipe::finish() {
  stop();
  if (error_) return std::unexpected(error_);
  return !failed_;
}

void UnpackPipe::stop() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    changed_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

void UnpackPipe::unpack_handed_over() {
  for (;;) {
    std::size_t slot = 0, length = 0;
    {
      std::unique_lock guard(lock_);
      changed_.wait(guard, [&] { return handed_ > unpacked_ || closed_; });
      if (handed_ == unpacked_) return;
      slot = unpacked_ % kBuffers;
      length = lengths_[slot];
    }
    unpack(buffers_[slot].data(), length);
    std::lock_guard guard(lock_);
    ++unpacked_;
    changed_.notify_all();
  }
}

// Only the unpacking thread writes error_ and failed_ while it runs.
void UnpackPipe::unpack(const char* bytes, std::size_t length) {
  if (failed_) return;
  auto fed = unpacker_.feed({bytes, length});
  if (fed && *fed) return;
  if (!fed) error_ = fed.error();
  failed_ = true;
}

std::expected<bool, std::error_code> feed_from_file(const fs::path& part_path, std::uint64_t length,
                                                    PartUnpacker& unpacker) {
  common::UniqueFd in(::open(part_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(last_error());
  std::vector<char> buffer(kReadBuffer);
  while (length > 0) {
    ssize_t n = ::read(in.get(), buffer.data(), std::min<std::uint64_t>(length, buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));  // shorter than a moment ago
    auto fed = unpacker.feed({buffer.data(), static_cast<std::size_t>(n)});
    if (!fed || !*fed) return fed;
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace speech
