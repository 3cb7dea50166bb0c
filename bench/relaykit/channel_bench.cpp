// Channel throughput and handshake rate. Frames of the largest piece (196,608 bytes) are
// sealed and opened through relaykit and, on the same buffers, through bare OpenSSL
// AES-256-GCM, a batch of each in turn, the order swapping every round; the "ratio"
// counter is relaykit's rate over OpenSSL's from the medians of the batches (aim: at
// least 0.9).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "../alternating.h"
#include "crypto/channel.h"
#include "crypto/encoding.h"
#include "crypto/frame.h"
#include "crypto/random.h"

namespace relaykit {
namespace {

// Times sealing and opening a piece through the frame functions against a bare EVP cipher under
// the same key, and separately how fast channels are accepted. Both ciphers run in batches of
// sixteen rounds, each batch giving one time, and the ratio comes from the medians of those times.
// It is kept in a global so that main can print it after the run.
constexpr std::size_t kPiece = 196'608;

// One seal and one open through relaykit's frame functions.
void relaykit_round(ChannelKeys& sender, ChannelKeys& receiver, const Bytes& plain) {
  auto frame = seal_channel_frame(sender, 1, plain).value();
  auto opened = open_frame(receiver, frame);
  // A failed open ends the run, so that a round cut short is never timed as a fast one.
  if (!opened) std::abort();
  benchmark::DoNotOptimize(opened->data());
}

// The same work through EVP directly: encrypt into a frame-sized buffer, decrypt in place.
struct BareGcm {
  EVP_CIPHER_CTX* encrypt = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* decrypt = EVP_CIPHER_CTX_new();
  std::uint64_t counter = 0;
  explicit BareGcm(ByteView key) {
    // The key is set up once here and the IV is left null; each round then supplies only a new IV.
    EVP_EncryptInit_ex2(encrypt, EVP_aes_256_gcm(), key.data(), nullptr, nullptr);
    EVP_DecryptInit_ex2(decrypt, EVP_aes_256_gcm(), key.data(), nullptr, nullptr);
  }
  ~BareGcm() {
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
  }
  void round(const Bytes& plain) {
    std::uint8_t iv[12] = {};
    // The first four bytes stay zero and the counter fills the other eight, highest byte first:
    // counter 258 ends the IV in 1, 2.
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    // GCM must not use an IV twice under one key.
    ++counter;
    Bytes out(plain.size() + 16);
    std::uint8_t tag[16];
    int n = 0;
    EVP_EncryptInit_ex2(encrypt, nullptr, nullptr, iv, nullptr);
    // A null output makes these three bytes associated data, authenticated but not encrypted. They
    // go in before the text, and the decrypting side must give the same ones or the tag will not
    // match.
    EVP_EncryptUpdate(encrypt, nullptr, &n, reinterpret_cast<const std::uint8_t*>("h2c"), 3);
    EVP_EncryptUpdate(encrypt, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(encrypt, out.data() + n, &n);
    // The tag exists only once the encryption has been finalised.
    EVP_CIPHER_CTX_ctrl(encrypt, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_DecryptInit_ex2(decrypt, nullptr, nullptr, iv, nullptr);
    EVP_DecryptUpdate(decrypt, nullptr, &n, reinterpret_cast<const std::uint8_t*>("h2c"), 3);
    EVP_DecryptUpdate(decrypt, out.data(), &n, out.data(), static_cast<int>(plain.size()));
    // The expected tag has to be set before the final call, which compares it and returns 1 only
    // on a match.
    EVP_CIPHER_CTX_ctrl(decrypt, EVP_CTRL_GCM_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(decrypt, out.data() + n, &n) != 1) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
};

template <class F>
double seconds_for(int rounds, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double g_seal_open_ratio = 0;

void BM_SealOpenPieces(benchmark::State& state) {
  auto okm = secure_random_bytes(64);
  ChannelKeys host(okm);
  ChannelKeys screen(okm);
  // Both ends are built from the same bytes, so the screen's receiving key and label are replaced
  // to match what the host sends.
  screen.receive_key = Aes256Gcm(host.send_key.key());
  screen.receive_label = kHostToScreen;
  BareGcm bare(host.send_key.key());
  auto plain = secure_random_bytes(kPiece);
  constexpr int kRounds = 16;
  std::vector<double> ours, theirs;
  bench_support::alternate(
      state, [&] { ours.push_back(seconds_for(kRounds, [&] { relaykit_round(host, screen, plain); })); },
      [&] { theirs.push_back(seconds_for(kRounds, [&] { bare.round(plain); })); });
  // Plain bytes of one batch, counted once though sealed and opened: 16 * 196,608 is about 3.15
  // MB, so a 2 ms batch gives about 1,573 MB/s.
  double megabytes = kRounds * kPiece / 1e6;
  auto ours_s = bench_support::median(ours), theirs_s = bench_support::median(theirs);
  state.counters["relaykit_MBps"] = megabytes / ours_s;
  state.counters["openssl_MBps"] = megabytes / theirs_s;
  // Rates are the inverse of times, so OpenSSL's time goes on top: 1.8 ms against 2 ms gives 0.9.
  state.counters["ratio"] = g_seal_open_ratio = theirs_s / ours_s;
}
BENCHMARK(BM_SealOpenPieces)->Unit(benchmark::kMillisecond);

void BM_AcceptChannel(benchmark::State& state) {
  auto host = KeyPair::generate();
  auto screen = KeyPair::generate();
  auto ephemeral = KeyPair::generate();
  auto s = encode_base64url(screen.public_key());
  auto e = encode_base64url(ephemeral.public_key());
  auto n = encode_base64url(secure_random_bytes(16));
  for (auto _ : state) {
    // The keys and encoded texts are made once outside the loop, so only the accepting is timed.
    auto accepted = accept_channel(host, s, e, n, "host", "screen");
    if (!accepted) std::abort();
    benchmark::DoNotOptimize(accepted->keys.send_counter);
  }
  state.counters["handshakes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AcceptChannel)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace relaykit

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Still 0 when a filter leaves the sealing benchmark out, and then nothing is printed.
  if (relaykit::g_seal_open_ratio > 0) {
    std::printf(
        "sealing and opening pieces, relaykit over bare AES-256-GCM, median of alternating batches: %.2f "
        "(aim at least 0.9)\n",
        relaykit::g_seal_open_ratio);
  }
  return 0;
}
