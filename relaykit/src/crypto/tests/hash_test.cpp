/*
 * Tests hkdf_sha256 against the Wycheproof vectors and at its own limits. The vectors are read
 * from the directory named by WYCHEPROOF_DIR, each is run through the function, and its result is
 * compared or its refusal checked. The second test covers empty inputs and the shortest and
 * longest outputs.
 */
#include "crypto/hash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/hex.h"
#include "common/json.h"

namespace relaykit {
namespace {

// value() throws on malformed hex, so a damaged vector fails the test instead of running with
// empty input.
Bytes hex(const common::json::Value& text) { return common::from_hex(text.get<std::string>()).value(); }

// Project Wycheproof's HKDF-SHA256 vectors: every valid one gives its bytes, and the
// invalid ones (an output longer than 255 blocks) are refused with an error.
TEST(Hkdf, GivesEveryWycheproofVector) {
  const char* root = std::getenv("WYCHEPROOF_DIR");
  // An unset variable is a failure and not a skip, so a run without the vectors does not pass
  // unnoticed.
  ASSERT_NE(root, nullptr);
  std::ifstream in(std::filesystem::path(root) / "hkdf_sha256_test.json");
  ASSERT_TRUE(in) << root;
  std::stringstream text;
  text << in.rdbuf();
  auto vectors = common::json::read(text.str()).value();
  int valid = 0, invalid = 0;
  for (const auto& group : vectors.at("testGroups")) {
    for (const auto& test : group.at("tests")) {
      SCOPED_TRACE("tcId " + std::to_string(test.at("tcId").get<int>()));
      auto okm = hkdf_sha256(hex(test.at("salt")), hex(test.at("ikm")), hex(test.at("info")),
                             test.at("size").get<std::size_t>());
      if (test.at("result") == "valid") {
        ASSERT_TRUE(okm.has_value()) << okm.error();
        EXPECT_EQ(common::hex_string(okm->view()), test.at("okm").get<std::string>());
        ++valid;
      } else {
        EXPECT_FALSE(okm.has_value());
        ++invalid;
      }
    }
  }
  // The file states its own number of tests; matching it shows that no group was missed. The next
  // check makes sure the refusal branch ran at all.
  EXPECT_EQ(valid + invalid, vectors.at("numberOfTests").get<int>());
  EXPECT_GT(invalid, 0);
}

TEST(Hkdf, AnswersEmptyInputsAndRefusesOnlyWhatTheRfcForbids) {
  const Bytes key(22, 0x0b);
  // RFC 5869 test case 3: no salt and no info.
  auto okm = hkdf_sha256({}, key, {}, 42);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(common::hex_string(okm->view()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // An empty salt is the hash's length of zeros.
  EXPECT_EQ(hkdf_sha256(Bytes(32, 0), key, {}, 42)->view()[0], okm->view()[0]);
  EXPECT_TRUE(hkdf_sha256({}, {}, {}, 32).has_value());
  // A length of zero is a valid request that gives an empty secret, not an error.
  auto none = hkdf_sha256({}, key, {}, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // The limit is 255 blocks of 32 bytes, 8160, so one more is the 8161 that the error text must
  // mention.
  EXPECT_EQ(hkdf_sha256({}, key, {}, kHkdfSha256Max)->size(), kHkdfSha256Max);
  auto too_long = hkdf_sha256({}, key, {}, kHkdfSha256Max + 1);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_NE(too_long.error().find("8161"), std::string::npos) << too_long.error();
}

}  // namespace
}  // namespace relaykit
