// minisign verification against signatures made by the minisign program.
#include "updater/minisign.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/base64.h"
#include "update_site.h"

namespace updater {
namespace {

// Feeds keys and signatures from the site's fixtures through the minisign calls in the order an
// update uses them. parse_signature reads the base64-wrapped text, verify_file checks it against a
// key and a file and yields the trusted comment, and signed_version takes the version from that
// comment. Refusals are tested by stage: some inputs must fail to parse, others must parse and
// then fail to verify. The suite shares one site and its fixture folder.
std::string b64(const std::string& text) {
  return common::encode_base64({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = new testing::UpdateSite(testing::UpdateSite::start()); }
  static void TearDownTestSuite() { delete site_; }

  static std::string fixture(const std::string& name) { return site_->read_fixture(name); }
  // Dereferences the result directly, so the named fixture must be a readable public key.
  static PublicKey key(const std::string& name) { return *parse_public_key(b64(fixture(name))); }
  static std::filesystem::path path(const std::string& name) { return site_->fixtures() / name; }

  static testing::UpdateSite* site_;
};
testing::UpdateSite* MinisignTest::site_ = nullptr;

TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignaturesOfTheRightKey) {
  for (const char* sig : {"probe.bin.right.minisig", "probe.bin.legacy.minisig"}) {
    auto parsed = parse_signature(b64(fixture(sig)));
    ASSERT_TRUE(parsed) << sig;
    auto comment = verify_file(key("right.pub"), *parsed, path("probe.bin"));
    ASSERT_TRUE(comment) << sig << ": " << comment.error().detail;
    // The expected version is the default release of UpdateSite::start, which the signed comment
    // carries.
    EXPECT_EQ(signed_version(*comment), "0.7.0");
  }
}

TEST_F(MinisignTest, RefusesWhatTheRightKeyDidNotSign) {
  // The altered copy gets a name of its own because the folder is shared: probe.bin must stay
  // intact for the other tests.
  std::string tampered_file = (site_->fixtures() / "tampered.bin").string();
  {
    std::string bytes = fixture("probe.bin");
    // Flips the lowest bit of one byte, so the length stays the same and only the content differs.
    bytes[100] ^= 1;
    std::ofstream(tampered_file, std::ios::binary) << bytes;
  }
  std::string sig = fixture("probe.bin.right.minisig");
  std::string tampered_comment = sig;
  // The 13 characters are the length of "version:0.7.0". The file's own signature still matches
  // here; minisign's second signature, which covers the trusted comment, is what must fail.
  tampered_comment.replace(tampered_comment.find("version:0.7.0"), 13, "version:0.7.1");

  struct Case {
    const char* name;
    std::string signature;
    std::string file;
    MinisignFailure expected;
  } cases[] = {
      {"another key", fixture("probe.bin.wrong-key.minisig"), path("probe.bin"), MinisignFailure::OtherKey},
      {"changed file", sig, tampered_file, MinisignFailure::BadSignature},
      {"changed trusted comment", tampered_comment, path("probe.bin"), MinisignFailure::BadSignature},
      {"another file's signature", fixture("probe.deb.right.minisig"), path("probe.bin"),
       MinisignFailure::BadSignature},
  };
  for (const Case& c : cases) {
    auto parsed = parse_signature(b64(c.signature));
    // All these signatures are well formed, so the refusal has to come from verify_file. OtherKey
    // is expected just for the signature made with a different key; the rest name the right key
    // and fail on the signed content.
    ASSERT_TRUE(parsed) << c.name;
    auto verified = verify_file(key("right.pub"), *parsed, c.file);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().kind, c.expected) << c.name << ": " << verified.error().detail;
  }
}

TEST_F(MinisignTest, TellsUnreadableSignaturesApart) {
  std::string sig = fixture("probe.bin.right.minisig");
  std::string other_algorithm = sig;
  {
    // Replace the algorithm "ED" by "XY" inside the signature line.
    auto start = other_algorithm.find('\n') + 1;
    auto end = other_algorithm.find('\n', start);
    auto raw = *common::decode_base64(other_algorithm.substr(start, end - start));
    raw[0] = 'X';
    raw[1] = 'Y';
    // Two bytes are swapped in place, so the line keeps its length, key id and signature, and the
    // algorithm is the one thing left to refuse.
    other_algorithm.replace(start, end - start, common::encode_base64(raw));
  }
  // The outer base64, the text inside it and the base64 of its inner lines are separate layers.
  // "RUQ=" is valid base64 but holds only two bytes, too few for a key id and signature, hence
  // Malformed and not NotBase64.
  struct Case {
    const char* name;
    std::string base64_file;
    MinisignFailure expected;
  } cases[] = {
      {"not base64", "this is %% not base64", MinisignFailure::NotBase64},
      {"not text", common::encode_base64(std::vector<std::uint8_t>{0xff, 0xfe, 0x00, 0x80}), MinisignFailure::NotText},
      {"two lines", b64("untrusted comment: x\nRUQ=\n"), MinisignFailure::Malformed},
      {"short signature line", b64("untrusted comment: x\nRUQ=\ntrusted comment: t\nRUQ=\n"),
       MinisignFailure::Malformed},
      {"inner line not base64", b64("untrusted comment: x\n!!!!\ntrusted comment: t\n!!!!\n"),
       MinisignFailure::NotBase64},
      {"unknown algorithm", b64(other_algorithm), MinisignFailure::UnsupportedAlgorithm},
  };
  for (const Case& c : cases) {
    auto parsed = parse_signature(c.base64_file);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().kind, c.expected) << c.name << ": " << parsed.error().detail;
  }
  EXPECT_EQ(parse_public_key("not base64 ~").error().kind, MinisignFailure::NotBase64);
  // A comment line without the key line after it decodes well but is incomplete.
  EXPECT_EQ(parse_public_key(b64("untrusted comment: x\n")).error().kind, MinisignFailure::Malformed);
}

TEST(SignedVersion, ReadsTheVersionToken) {
  EXPECT_EQ(signed_version("version:1.2.3 file:x"), "1.2.3");
  EXPECT_EQ(signed_version("timestamp:1 version:0.7.0"), "0.7.0");
  // An empty value gives no version; the word after the space is not taken for it.
  EXPECT_EQ(signed_version("file:x version: y"), std::nullopt);
  // The token must start with "version:", so a longer word that ends in it does not count.
  EXPECT_EQ(signed_version("subversion:1.0"), std::nullopt);
  EXPECT_EQ(signed_version(""), std::nullopt);
}

}  // namespace
}  // namespace updater
