#include "common/base64.h"

#include <algorithm>
#include <array>
#include <cstring>

#ifdef __x86_64__
#include <immintrin.h>
#endif

namespace common {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> reverse_table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kStandardReverse = reverse_table(kStandard);
constexpr auto kUrlReverse = reverse_table(kUrl);

// Two symbols for each 12-bit value: one table look-up per half of a 3-byte group.
using SymbolPairs = std::array<std::array<char, 2>, 4096>;

constexpr SymbolPairs symbol_pairs(const char* alphabet) {
  SymbolPairs pairs{};
  for (int i = 0; i < 4096; ++i) pairs[i] = {alphabet[i >> 6], alphabet[i & 63]};
  return pairs;
}

constexpr auto kStandardPairs = symbol_pairs(kStandard);
constexpr auto kUrlPairs = symbol_pairs(kUrl);

// Encodes the whole 3-byte groups of `in` into `out` (4 symbols each); returns the
// bytes of `in` consumed. Two groups at a time from one 8-byte load while 8 bytes remain.
std::size_t encode_groups(std::span<const std::uint8_t> in, const SymbolPairs& pairs, char* out) {
  std::size_t i = 0;
  auto symbols = [&](std::uint64_t bits) { return pairs[bits & 0xfff].data(); };
  for (; i + 8 <= in.size(); i += 6, out += 8) {
    std::uint64_t n;
    std::memcpy(&n, in.data() + i, 8);
    n = __builtin_bswap64(n);
    std::memcpy(out, symbols(n >> 52), 2);
    std::memcpy(out + 2, symbols(n >> 40), 2);
    std::memcpy(out + 4, symbols(n >> 28), 2);
    std::memcpy(out + 6, symbols(n >> 16), 2);
  }
  for (; i + 3 <= in.size(); i += 3, out += 4) {
    std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, symbols(n >> 12), 2);
    std::memcpy(out + 2, symbols(n), 2);
  }
  return i;
}

// The last 1 or 2 bytes as 2 or 3 symbols, then the padding if asked for; returns the
// symbols written (at most 4).
std::size_t encode_tail(std::span<const std::uint8_t> rest, const char* alphabet, bool pad, char* out) {
  if (rest.empty()) return 0;
  std::uint32_t n = std::uint32_t{rest[0]} << 16;
  if (rest.size() == 2) n |= std::uint32_t{rest[1]} << 8;
  std::size_t symbols = rest.size() + 1;
  for (std::size_t k = 0; k < symbols; ++k) out[k] = alphabet[(n >> (18 - 6 * k)) & 63];
  if (!pad) return symbols;
  for (std::size_t k = symbols; k < 4; ++k) out[k] = '=';
  return 4;
}

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, const SymbolPairs& pairs, bool pad) {
  std::string out(in.size() / 3 * 4 + 4, '\0');
  auto done = encode_groups(in, pairs, out.data());
  auto size = done / 3 * 4;
  size += encode_tail(in.subspan(done), alphabet, pad, out.data() + size);
  out.resize(size);
  return out;
}

// Decodes unpadded symbols; `tail` is the count of symbols in the last group (0, 2 or 3).
std::optional<Bytes> decode_symbols(std::string_view text, const std::array<std::int8_t, 256>& rev, bool strict_bits) {
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::int8_t v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  if (strict_bits && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

#ifdef __x86_64__
// 32 symbols to 24 bytes at a time: each symbol's class from its two halves checks it
// and gives the offset that turns it into its 6-bit value, then multiply-adds pack four
// values into three bytes per 32-bit lane. Returns the symbols decoded (a multiple of
// 32, leaving at least 12, which give the 8 bytes a 32-byte store writes past its 24),
// or
// stops before a block holding a symbol outside the alphabet.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(std::string_view symbols, std::uint8_t* out) {
  // Per high half: a bit naming its class (hi 2, 3, 4 or 6, 5 or 7; 0x10 for the rest).
  const __m256i high_class =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // Per low half: the classes in which that half makes no symbol.
  const __m256i low_refused =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
                       0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  // Added to a symbol to give its value, by high half ("/" shifted to index 1).
  const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                           -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i low_mask = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                         9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  std::size_t done = 0;
  for (; done + 44 <= symbols.size(); done += 32, out += 24) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(symbols.data() + done));
    __m256i high = _mm256_and_si256(_mm256_srli_epi32(in, 4), low_mask);
    __m256i low = _mm256_and_si256(in, low_mask);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(low_refused, low), _mm256_shuffle_epi8(high_class, high))) break;
    __m256i shift = _mm256_shuffle_epi8(offsets, _mm256_add_epi8(_mm256_cmpeq_epi8(in, slash), high));
    __m256i values = _mm256_add_epi8(in, shift);
    __m256i packed = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pack_pairs), pack_quads);
    packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(packed, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
  }
  return done;
}

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#endif

}  // namespace

std::expected<std::size_t, std::size_t> decode_base64_symbols(std::string_view symbols, std::uint8_t* out) {
  if (symbols.size() % 4 == 1) return std::unexpected(0);
  std::uint8_t* start = out;
  std::size_t before = 0;  // symbols decoded by blocks
#ifdef __x86_64__
  if (has_avx2()) {
    auto done = decode_blocks_avx2(symbols, out);
    symbols.remove_prefix(done);
    out += done / 4 * 3;
    before = done;
  }
#endif
  // Four symbols to three bytes, then the last two or three symbols.
  std::size_t i = 0;
  for (; i + 4 <= symbols.size(); i += 4, out += 3) {
    std::int32_t a = kStandardReverse[static_cast<unsigned char>(symbols[i])];
    std::int32_t b = kStandardReverse[static_cast<unsigned char>(symbols[i + 1])];
    std::int32_t c = kStandardReverse[static_cast<unsigned char>(symbols[i + 2])];
    std::int32_t d = kStandardReverse[static_cast<unsigned char>(symbols[i + 3])];
    if ((a | b | c | d) < 0) return std::unexpected(before + i);
    std::uint32_t n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out[0] = static_cast<std::uint8_t>(n >> 16);
    out[1] = static_cast<std::uint8_t>(n >> 8);
    out[2] = static_cast<std::uint8_t>(n);
  }
  std::uint32_t n = 0;
  std::size_t rest = symbols.size() - i;
  for (std::size_t k = 0; k < rest; ++k) {
    std::int32_t v = kStandardReverse[static_cast<unsigned char>(symbols[i + k])];
    if (v < 0) return std::unexpected(before + i);
    n |= static_cast<std::uint32_t>(v) << (18 - 6 * k);
  }
  for (std::size_t k = 0; k + 1 < rest; ++k) *out++ = static_cast<std::uint8_t>(n >> (16 - 8 * k));
  return static_cast<std::size_t>(out - start);
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kStandard, kStandardPairs, true);
}
std::string encode_base64url(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrl, kUrlPairs, false); }

void encode_base64_to(std::span<const std::uint8_t> bytes, TextSink& sink) {
  // In runs small enough to stay in the first-level cache on their way to the sink.
  constexpr std::size_t kRunBytes = 3 * 1024;
  char run[kRunBytes / 3 * 4];
  while (bytes.size() >= 3) {
    auto done = encode_groups(bytes.first(std::min(kRunBytes, bytes.size() / 3 * 3)), kStandardPairs, run);
    sink.append(std::string_view(run, done / 3 * 4));
    bytes = bytes.subspan(done);
  }
  sink.append(std::string_view(run, encode_tail(bytes, kStandard, true, run)));
}

std::optional<Bytes> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  return decode_symbols(text.substr(0, text.size() - pad), kStandardReverse, true);
}

std::optional<Bytes> decode_base64url(std::string_view text, TrailingBits trailing) {
  return decode_symbols(text, kUrlReverse, trailing == TrailingBits::Strict);
}

}  // namespace common
