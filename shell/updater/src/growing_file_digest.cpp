/*
 * Hashes a file on a second thread while the caller is still writing it. The caller raises an
 * announced length, and the thread reads and hashes up to it without holding the lock, then sleeps
 * on the condition variable that both sides share. Closing lets the thread catch up, probe for
 * extra bytes and post its result, so the last length must be announced before finish() is called.
 */
#include "growing_file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "digest_context.h"

namespace updater {

std::unique_ptr<GrowingFileDigest> GrowingFileDigest::start(const std::filesystem::path& file) {
  common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return nullptr;
  std::unique_ptr<GrowingFileDigest> digest(new GrowingFileDigest(std::move(fd)));
  // The thread keeps a raw pointer, which stays good because the object is on the heap and its
  // destructor joins. If the thread fails to start, there is nothing to join.
  try {
    digest->thread_ = std::thread([d = digest.get()] { d->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return digest;
}

GrowingFileDigest::GrowingFileDigest(common::UniqueFd fd) : fd_(std::move(fd)) {}

GrowingFileDigest::~GrowingFileDigest() {
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void GrowingFileDigest::written(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    // Lengths are totals, not increments: 100 followed by 80 leaves 100.
    if (bytes <= announced_) return;
    announced_ = bytes;
  }
  changed_.notify_all();
}

std::expected<GrowingFileDigest::Digest, std::string> GrowingFileDigest::finish() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  changed_.notify_all();
  // Failures set `hashed_` too, so this wait also ends when reading goes wrong.
  changed_.wait(lock, [&] { return hashed_; });
  return result_;
}

void GrowingFileDigest::run() {
  auto done = [&](std::expected<Digest, std::string> result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    hashed_ = true;
    changed_.notify_all();
  };
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
    return done(std::unexpected(std::string("BLAKE2b-512 is not available")));
  std::vector<std::uint8_t> chunk(kDigestReadChunk);
  std::uint64_t offset = 0;
  for (;;) {
    std::uint64_t until = 0;
    bool closing = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return announced_ > offset || closing_ || abandoned_; });
      if (abandoned_) return;
      until = announced_;
      // Closing takes effect only once hashing has caught up. With 2.5 MiB announced, full reads
      // take 1, 1 and 0.5 MiB, then a one-byte read must find the end.
      closing = closing_ && announced_ == offset;
    }
    // Once the writer is done and everything announced is hashed, one more
    // read shows whether the file holds more than was announced.
    std::size_t want =
        closing ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(until - offset, kDigestReadChunk));
    // A short read is fine: `offset` advances by what arrived and the loop asks for the rest.
    ssize_t n = ::pread(fd_.get(), chunk.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done(std::unexpected(std::string("the package cannot be read: ") + std::strerror(errno)));
    if (closing) {
      if (n > 0) return done(std::unexpected(std::string("the package changed while it was read")));
      Digest digest;
      unsigned int size = 0;
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
      return done(digest);
    }
    if (n == 0) return done(std::unexpected(std::string("the package is shorter than what was written")));
    EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

}  // namespace updater
