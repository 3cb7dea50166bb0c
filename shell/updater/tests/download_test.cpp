// The download's signature check over the digest taken while the file grows.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "../src/growing_file_digest.h"
#include "common/base64.h"
#include "test_support/temp_folder.h"
#include "update_site.h"
#include "updater/minisign.h"
#include "updater/updater.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

// Tests the download path at two levels. GrowingFileDigest runs alone on files that the test
// writes piece by piece, then a whole Updater goes from feed check to staged file against the fake
// site. The blake2b helper hashes a complete buffer in one call, so it gives the reference for the
// streamed digest and the input for verify_digest. The site is started once for the suite and
// deleted after it.
GrowingFileDigest::Digest blake2b(const std::string& bytes) {
  GrowingFileDigest::Digest out{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_blake2b512(), nullptr);
  return out;
}

// The i / 251 term breaks the 256-byte period that i * 7 alone would have: byte 0 is 0, but byte
// 256 is 1792 + 1, which is 1 modulo 256. Chunks hashed twice or in the wrong order therefore
// change the digest.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

TEST(GrowingFileDigest, HashesWhatTheFileHoldsAndRefusesUnannouncedBytes) {
  test_support::TempFolder tmp;
  // Pieces that straddle the reader's 1 MiB chunks, an empty file, and a file
  // with bytes beyond what the writer announced.
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
    // Bytes written after the last announcement; any count above zero means finish() must fail.
    std::size_t extra = 0;
  } cases[] = {
      {"pieces", {1, 4096, (1 << 20) + 3, 512 * 1024, 17}},
      {"empty", {}},
      {"longer than announced", {1000, 1000}, 5},
  };
  for (const Case& c : cases) {
    fs::path file = tmp.path() / c.name;
    std::ofstream(file).close();
    auto digest = GrowingFileDigest::start(file);
    ASSERT_TRUE(digest) << c.name;
    std::string all;
    // Opening for output truncates the existing file in place, so the path given to start() still
    // names the file that grows here.
    std::ofstream out(file, std::ios::binary);
    for (std::size_t size : c.pieces) {
      std::string piece = pattern(size);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      // The bytes must leave the stream's buffer before they are announced, or the reader could be
      // told of bytes the file does not hold yet.
      out.flush();
      all += piece;
      // Announces the running total, not the piece's size: 1, then 4097, then 1052676 for the
      // first case.
      digest->written(all.size());
    }
    // For the last case the file ends at 2005 bytes with 2000 announced.
    out << std::string(c.extra, 'x');
    out.close();
    auto hashed = digest->finish();
    if (c.extra) {
      EXPECT_FALSE(hashed) << c.name;
    } else {
      ASSERT_TRUE(hashed) << c.name << ": " << hashed.error();
      EXPECT_EQ(*hashed, blake2b(all)) << c.name;
    }
  }
  // Abandoned halfway: the destructor ends the thread.
  fs::path file = tmp.path() / "abandoned";
  std::ofstream(file, std::ios::binary) << pattern(3 << 20);
  auto digest = GrowingFileDigest::start(file);
  ASSERT_TRUE(digest);
  // Only 1 of the 3 MiB is announced and finish() is not called, so reset() has to return with the
  // work incomplete.
  digest->written(1 << 20);
  digest.reset();
}

class UpdaterDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = new testing::UpdateSite(testing::UpdateSite::start()); }
  static void TearDownTestSuite() { delete site_; }
  static testing::UpdateSite* site_;
};
testing::UpdateSite* UpdaterDownloadTest::site_ = nullptr;

TEST_F(UpdaterDownloadTest, VerifiesTheStagedBytesOfPrehashedAndLegacySignatures) {
  // The digest check answers as the file check does, for the refusals too.
  std::string deb_sig = site_->read_fixture("probe.deb.right.minisig");
  std::string b64 = common::encode_base64({reinterpret_cast<const std::uint8_t*>(deb_sig.data()), deb_sig.size()});
  auto key_text = site_->read_fixture("right.pub");
  auto key = parse_public_key(
      common::encode_base64({reinterpret_cast<const std::uint8_t*>(key_text.data()), key_text.size()}));
  auto sig = parse_signature(b64);
  ASSERT_TRUE(key && sig);
  EXPECT_TRUE(verify_digest(*key, *sig, blake2b(site_->read_fixture("probe.deb"))));
  auto other = verify_digest(*key, *sig, blake2b(site_->read_fixture("probe.bin")));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, MinisignFailure::BadSignature);

  // A prehashed signature covers the BLAKE2b-512 digest, a legacy one the file's own bytes, so
  // both need a run through the same download call.
  for (const char* kind : {"right", "legacy"}) {
    Updater updater(site_->settings(site_->feed("newer", "probe.bin", kind, "chunked")));
    auto found = updater.check();
    ASSERT_TRUE(found && *found) << kind;
    bool verified = false;
    auto staged = updater.download(**found, {}, [&] { verified = true; });
    ASSERT_TRUE(staged) << kind << ": " << staged.error().detail;
    EXPECT_TRUE(verified) << kind;
    std::ifstream in(staged->file(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, site_->read_fixture("probe.bin")) << kind;
  }
}

}  // namespace
}  // namespace updater
