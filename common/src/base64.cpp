#include "common/base64.h"

#include <algorithm>
#include <array>
#include <cstring>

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

}  // namespace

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
