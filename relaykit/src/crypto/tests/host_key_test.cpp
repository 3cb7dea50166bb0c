/*
 * Tests the stored form of the host key, a JSON object with the private key as a JWK and the
 * public key again under "pub". host_key_value writes it and load_host_key reads it back, checking
 * that the parts are present, well formed and belong to the same key. The refusal cases compare
 * the exact reason texts, so rewording one in the loader breaks this test.
 */
#include "crypto/host_key.h"

#include <gtest/gtest.h>

#include "crypto/encoding.h"

namespace relaykit {
namespace {

using common::json::Value;

TEST(HostKey, StoredFormRoundTrips) {
  auto key = KeyPair::generate();
  auto stored = host_key_value(key);
  EXPECT_EQ(common::json::write(stored["jwk"]["key_ops"]), R"(["deriveBits"])");
  EXPECT_EQ(stored["jwk"]["ext"], true);
  // In unpadded base64url the 65-byte point takes 87 characters and the 32-byte scalar 43.
  EXPECT_EQ(stored["pub"].get<std::string>().size(), 87u);
  EXPECT_EQ(stored["jwk"]["d"].get<std::string>().size(), 43u);
  auto loaded = load_host_key(stored);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->public_key(), key.public_key());
}

TEST(HostKey, AScalarWithoutItsLeadingZeroByteLoadsAsTheSameKey) {
  for (int tries = 0; tries < 5000; ++tries) {
    auto key = KeyPair::generate();
    // About one scalar in 256 starts with a zero byte, so 5000 tries all miss with a chance of
    // roughly 3 in a billion.
    if (key.private_scalar()[0] != 0) continue;
    auto stored = host_key_value(key);
    // Stores 31 bytes in place of 32. The loader has to put the zero back in front, because
    // KeyPair::from_private takes exactly 32.
    stored["jwk"]["d"] = encode_base64url(key.private_scalar().view().subspan(1));
    auto loaded = load_host_key(stored);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->public_key(), key.public_key());
    return;
  }
  FAIL() << "no scalar with a leading zero byte";
}

TEST(HostKey, ReportsTheFirstReasonItFinds) {
  auto key = KeyPair::generate();
  auto good = host_key_value(key);
  // A second valid key supplies parts that are well formed but foreign, so the cases using them
  // reach the checks that the parts match.
  auto other = host_key_value(KeyPair::generate());
  // Applies one change to a fresh copy of the good value, so the cases do not affect one another.
  auto with = [&](auto change) {
    Value v = good;
    change(v);
    return v;
  };
  struct Case {
    Value stored;
    const char* reason;
  };
  // Cases with two defects fix the order of the checks: an empty array lacks both parts and
  // reports the jwk. A 23-byte scalar is refused, although one of 31 bytes is accepted.
  const Case cases[] = {
      {Value::array(), "no jwk"},
      {with([](Value& v) { v.erase("jwk"); }), "no jwk"},
      {with([](Value& v) { v["jwk"] = "text"; }), "no jwk"},
      {with([](Value& v) {
         // Both "pub" and "kty" are missing, and the missing "pub" must be reported first.
         v.erase("pub");
         v["jwk"].erase("kty");
       }),
       "no pub"},
      {with([](Value& v) { v["pub"] = 5; }), "no pub"},
      {with([](Value& v) { v["jwk"]["kty"] = "RSA"; }), "not a P-256 key"},
      {with([](Value& v) { v["jwk"]["crv"] = "P-384"; }), "not a P-256 key"},
      {with([](Value& v) {
         // With "d" and "x" both gone, "d" is the one to be named.
         v["jwk"].erase("d");
         v["jwk"].erase("x");
       }),
       "JWK without d"},
      {with([](Value& v) { v["jwk"]["d"] = "a+b"; }), "bad base64url"},
      {with([](Value& v) { v["jwk"]["d"] = encode_base64url(Bytes(23, 1)); }), "bad private key"},
      {with([](Value& v) { v["jwk"]["d"] = encode_base64url(Bytes(32, 0)); }), "bad private key"},
      {with([](Value& v) { v["jwk"].erase("x"); }), "JWK without x"},
      {with([](Value& v) { v["jwk"].erase("y"); }), "JWK without y"},
      {with([&](Value& v) { v["jwk"]["y"] = other["jwk"]["y"]; }), "the JWK's public part is not its key's"},
      {with([](Value& v) { v["pub"] = v["pub"].get<std::string>() + "="; }), "bad base64url"},
      {with([&](Value& v) { v["pub"] = other["pub"]; }), "the public key is not the JWK's"},
  };
  for (const auto& c : cases) {
    auto loaded = load_host_key(c.stored);
    ASSERT_FALSE(loaded.has_value()) << c.reason;
    EXPECT_EQ(loaded.error(), c.reason) << common::json::write(c.stored);
  }
}

}  // namespace
}  // namespace relaykit
