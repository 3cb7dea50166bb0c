/*
 * Pins down which texts decode_base64url accepts, including the leftover bits it tolerates at the
 * end.
 */
#include "crypto/encoding.h"

#include <gtest/gtest.h>

namespace relaykit {
namespace {

TEST(DecodeBase64url, AcceptsOnlyTheUnpaddedUrlAlphabet) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A length of 4k + 1 is refused because the last character alone holds 6 bits, less than a byte:
  // "A" and "AQIDB".
  const Case cases[] = {
      {"", true},      {"AQID", true},  {"AQI", true}, {"-_-_", true},   {"AQI=", false},   {"AQ+D", false},
      {"AQ/D", false}, {"AQ D", false}, {"A", false},  {"AQIDB", false}, {"AQID\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64url(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(decode_base64url("AQ=").error(), "bad base64url");
}

TEST(DecodeBase64url, IgnoresNonZeroUnusedBitsOfTheLastCharacter) {
  Bytes thirty_two(32, 0xab);
  auto text = encode_base64url(thirty_two);
  // 32 bytes are 256 bits and 43 characters carry 258, so the last character has two unused bits,
  // both zero here.
  ASSERT_EQ(text.size(), 43u);
  auto loose = text;
  loose.back() = static_cast<char>(loose.back() + 1);  // sets an unused low bit
  EXPECT_EQ(decode_base64url(loose), thirty_two);
}

}  // namespace
}  // namespace relaykit
