#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/hex.h"
#include "common/random.h"

using common::Bytes;

TEST(Base64, StandardCanonicalDecoding) {
  struct Case {
    const char* text;
    std::optional<Bytes> bytes;
  };
  const Case cases[] = {
      {"", Bytes{}},          {"AAE=", Bytes{0x00, 0x01}}, {"AAEC", Bytes{0x00, 0x01, 0x02}},
      {"AA==", Bytes{0x00}},  {"+/8=", Bytes{0xfb, 0xff}}, {"AAE", std::nullopt},  // padding is required
      {"AAF=", std::nullopt},                                                      // unused bits not zero
      {"AB==", std::nullopt},                                                      // unused bits not zero
      {"AA=A", std::nullopt},                                                      // padding inside
      {"A===", std::nullopt}, {"AAE=\n", std::nullopt},                            // no line breaks
      {"-_8=", std::nullopt},                                                      // URL alphabet is not standard
  };
  for (const auto& c : cases) EXPECT_EQ(common::decode_base64(c.text), c.bytes) << c.text;
}

TEST(Base64, RoundTripsEveryLength) {
  Bytes data;
  for (int n = 0; n < 40; ++n) {
    auto text = common::encode_base64(data);
    EXPECT_EQ(common::decode_base64(text), data);
    auto url = common::encode_base64url(data);
    EXPECT_EQ(url.find('='), std::string::npos);
    EXPECT_EQ(common::decode_base64url(url), data);
    data.push_back(static_cast<std::uint8_t>(n * 37 + 250));
  }
  EXPECT_EQ(common::encode_base64url(Bytes(65, 0xff)).size(), 87u);
  EXPECT_EQ(common::encode_base64url(Bytes(32, 0)).size(), 43u);
}

// Into a sink, in runs: the same text as encode_base64, also across the runs' edges.
TEST(Base64, WrittenToASinkInRuns) {
  Bytes data;
  for (std::size_t n : {0, 1, 2, 3, 3071, 3072, 3073, 3074, 10000}) {
    data.resize(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + n);
    std::string text;
    common::StringSink sink(text);
    common::encode_base64_to(data, sink);
    EXPECT_EQ(text, common::encode_base64(data)) << n;
    EXPECT_EQ(common::decode_base64(text), data) << n;
  }
}

// The block decoder (32 symbols a step where the processor allows) against the plain
// table: every length around the block size, every byte value at every place of a
// block, and decoding into the symbols' own buffer.
TEST(Base64, SymbolsDecodeAlikeInBlocksAndOneByOne) {
  auto data = common::random_bytes(400);
  for (std::size_t n = 0; n <= data.size(); ++n) {
    auto text = common::encode_base64(std::span(data).first(n));
    while (!text.empty() && text.back() == '=') text.pop_back();
    Bytes out(n + 2);
    auto size = common::decode_base64_symbols(text, out.data());
    ASSERT_EQ(size, n) << n;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, data.begin())) << n;
    Bytes in_place(text.begin(), text.end());
    ASSERT_EQ(common::decode_base64_symbols(text, in_place.data()), n) << n;
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + n, in_place.begin())) << n;
  }
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base(96, 'A');
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t at : {0u, 5u, 31u, 32u, 47u, 63u, 95u}) {
      auto text = base;
      text[at] = static_cast<char>(byte);
      Bytes out(72);
      auto size = common::decode_base64_symbols(text, out.data());
      bool symbol = alphabet.find(static_cast<char>(byte)) != std::string::npos;
      ASSERT_EQ(size.has_value(), symbol) << byte << " at " << at;
      if (symbol) {
        auto expected = common::decode_base64(text);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 72), *expected) << byte << " at " << at;
      }
    }
  }
  // Decoding in place stops at or before a symbol outside the alphabet, and the symbols
  // from where it says it stopped are as they were.
  for (std::size_t at : {0u, 5u, 31u, 32u, 44u, 63u, 64u, 95u, 98u}) {
    for (std::size_t gap : {0u, 6u}) {
      auto text = std::string(gap, ' ') + std::string(100, 'A');
      text[gap + at] = '\xFF';
      auto in_place = text;
      auto decoded = common::decode_base64_symbols(std::string_view(in_place).substr(gap),
                                                   reinterpret_cast<std::uint8_t*>(in_place.data()));
      ASSERT_FALSE(decoded.has_value()) << at;
      ASSERT_LE(decoded.error(), at);
      EXPECT_EQ(in_place.substr(gap + decoded.error()), text.substr(gap + decoded.error())) << at << " " << gap;
    }
  }
  Bytes out(3);
  EXPECT_EQ(common::decode_base64_symbols("QUJDR", out.data()), std::unexpected(0u));  // 4k + 1 symbols
  EXPECT_EQ(common::decode_base64_symbols("QR", out.data()), 1u);                      // unused bits ignored
  EXPECT_EQ(out[0], 'A');
}

TEST(Base64Url, StrictAndLenientTrailingBits) {
  EXPECT_EQ(common::decode_base64url(""), Bytes{});
  EXPECT_FALSE(common::decode_base64url("AB="));
  EXPECT_FALSE(common::decode_base64url("+/"));
  EXPECT_FALSE(common::decode_base64url("A"));
  EXPECT_FALSE(common::decode_base64url("AB"));  // non-zero unused bits
  EXPECT_EQ(common::decode_base64url("AB", common::TrailingBits::Ignore), Bytes{0x00});
  EXPECT_EQ(common::decode_base64url("-_8"), (Bytes{0xfb, 0xff}));
}

TEST(Hex, LowerCaseAndStrictReading) {
  EXPECT_EQ(common::hex_string(Bytes{}), "");
  EXPECT_EQ(common::hex_string(Bytes{0x00, 0x0f, 0xab}), "000fab");
  EXPECT_EQ(common::from_hex("000FaB"), (Bytes{0x00, 0x0f, 0xab}));
  EXPECT_FALSE(common::from_hex("abc"));
  EXPECT_FALSE(common::from_hex("zz"));
}

TEST(RandomBytes, FillsWholeBuffersDifferently) {
  auto a = common::random_bytes(16), b = common::random_bytes(16);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(common::random_bytes(0).empty());
}
