/*
 * Checks the decimal texts made from keys: the 12-digit fingerprint, its grouped form and the
 * 6-digit short code. Keys and nonces are random, so the leading-zero tests keep drawing until
 * such a value turns up and fail after 500 tries.
 */
#include "crypto/fingerprint.h"

#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "crypto/p256.h"
#include "crypto/random.h"

namespace relaykit {
namespace {

TEST(Fingerprint, GroupingKeepsDigitsOnlyInGroupsOfFour) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Other characters are dropped before grouping, so "12-34 5678x90" is first 1234567890 and then
  // "1234 5678 90". The last group may be short.
  const Case cases[] = {{"", ""},
                        {"abc", ""},
                        {"123", "123"},
                        {"12345", "1234 5"},
                        {"012345678901", "0123 4567 8901"},
                        {"12-34 5678x90", "1234 5678 90"}};
  for (const auto& c : cases) EXPECT_EQ(group_digits(c.in), c.out) << c.in;
}

TEST(Fingerprint, SmallValuesKeepTheirLeadingZeros) {
  // About one key in ten has a fingerprint below 10^11.
  for (int tries = 0; tries < 500; ++tries) {
    auto key = KeyPair::generate();
    auto digits = key_fingerprint(key.public_key());
    ASSERT_EQ(digits.size(), 12u);
    // With one key in ten starting with 0, the chance of 500 misses is 0.9^500, about 10^-23.
    if (digits[0] != '0') continue;
    EXPECT_EQ(fingerprint_digits(key.public_key()),
              digits.substr(0, 4) + " " + digits.substr(4, 4) + " " + digits.substr(8, 4));
    return;
  }
  FAIL() << "no fingerprint with a leading zero in 500 keys";
}

TEST(Fingerprint, HashesTheKeysTextNotItsBytes) {
  auto key = KeyPair::generate();
  auto digest = sha256_parts({bytes_of("zr-fp-v1"), key.public_key()});
  std::uint64_t v = 0;
  // Reads the first 8 digest bytes as a big-endian number, to be reduced to 12 digits below. The
  // digest here covers the raw 65 key bytes, so a fingerprint made that way would be caught.
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
  EXPECT_NE(key_fingerprint(key.public_key()), std::to_string(v % 1'000'000'000'000ULL));
}

TEST(ShortCode, IsSixDigitsEvenWhenSmall) {
  auto host = KeyPair::generate();
  auto screen = KeyPair::generate();
  auto host_nonce = secure_random_bytes(32);
  for (int tries = 0; tries < 500; ++tries) {
    auto screen_nonce = secure_random_bytes(32);
    auto code = short_code(screen.public_key(), host.public_key(), screen_nonce, host_nonce);
    ASSERT_EQ(code.size(), 6u);
    if (code[0] == '0') return;
  }
  FAIL() << "no short code with a leading zero in 500 nonces";
}

TEST(ShortCode, DependsOnTheOrderOfTheKeys) {
  auto a = KeyPair::generate();
  auto b = KeyPair::generate();
  auto n1 = secure_random_bytes(32);
  auto n2 = secure_random_bytes(32);
  // Only the keys trade places while the nonces stay put, so a code that combined the keys
  // symmetrically would fail here.
  EXPECT_NE(short_code(a.public_key(), b.public_key(), n1, n2), short_code(b.public_key(), a.public_key(), n1, n2));
  EXPECT_NE(pairing_commitment(a.public_key(), b.public_key(), n1),
            pairing_commitment(b.public_key(), a.public_key(), n1));
}

}  // namespace
}  // namespace relaykit
