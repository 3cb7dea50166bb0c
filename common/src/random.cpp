/*
 * Fills a buffer with random bytes from /dev/urandom, and falls back to SipHash output when the
 * device cannot be opened or ends early. The fallback starts again at the front of the buffer, so
 * it overwrites whatever a partial read left there. It draws on one counter shared by all threads
 * and on a key pair that each thread holds for itself.
 */
#include "common/random.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "common/unique_fd.h"

namespace common {
namespace {

bool read_urandom(std::span<std::uint8_t> buffer) {
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::size_t done = 0;
  while (done < buffer.size()) {
    // A read may deliver less than asked, so each one continues at `done`: after 10 of 32 bytes
    // the next asks for 22.
    ssize_t n = ::read(fd.get(), buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done == buffer.size();
}

// Keyed SipHash-1-3 with an 8-byte output, through OpenSSL's SIPHASH MAC.
std::uint64_t siphash13(const std::uint64_t key[2], const std::uint8_t* data, std::size_t size) {
  std::uint8_t raw_key[16];
  std::memcpy(raw_key, key, 16);
  std::uint64_t out = 0;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  if (ctx) {
    unsigned int out_size = 8, c_rounds = 1, d_rounds = 3;
    // The parameters hold pointers to the three locals above, which must therefore live until
    // EVP_MAC_init has read them.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &out_size),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
    std::size_t written = 0;
    if (EVP_MAC_init(ctx, raw_key, sizeof raw_key, params) == 1 && EVP_MAC_update(ctx, data, size) == 1)
      EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(&out), &written, sizeof out);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

void fill_from_siphash(std::span<std::uint8_t> buffer) {
  static std::atomic<std::uint64_t> counter{0};
  // Seeded once per thread, on its first use of the fallback; each 64-bit key joins two draws.
  thread_local std::uint64_t keys[2] = {
      (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}(),
      (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}()};
  // Each round gives 8 bytes: a buffer of 20 takes rounds at 0, 8 and 16, and the last copies only
  // 4.
  for (std::size_t at = 0; at < buffer.size(); at += 8) {
    // The shared counter keeps messages distinct even when two rounds read the same time.
    std::uint64_t n = counter.fetch_add(1);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    unsigned __int128 nanos =
        static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    std::uint8_t message[8 + 16];
    std::memcpy(message, &n, 8);
    std::memcpy(message + 8, &nanos, 16);
    keys[0] += 1;
    std::uint64_t piece = siphash13(keys, message, sizeof message);
    std::memcpy(buffer.data() + at, &piece, std::min<std::size_t>(8, buffer.size() - at));
  }
}

}  // namespace

void random_bytes(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || read_urandom(buffer)) return;
  fill_from_siphash(buffer);
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  random_bytes(std::span<std::uint8_t>(out));
  return out;
}

}  // namespace common
