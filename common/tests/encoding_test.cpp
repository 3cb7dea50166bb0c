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
