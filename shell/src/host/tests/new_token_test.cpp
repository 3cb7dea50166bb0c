// The per-run credentials come from the cryptographic generator and from
// nothing weaker.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "host/remote_host.h"

namespace shell {
namespace {

int fill_with_ab(unsigned char* buffer, int size) {
  std::memset(buffer, 0xab, static_cast<std::size_t>(size));
  return 1;
}
int always_fail(unsigned char*, int) { return 0; }
int random_status() { return 1; }

// Swaps the generator's method for the length of a test.
class GeneratorSwap {
 public:
  explicit GeneratorSwap(int (*bytes)(unsigned char*, int)) {
    method_.bytes = bytes;
    method_.status = random_status;
    RAND_set_rand_method(&method_);
  }
  ~GeneratorSwap() { RAND_set_rand_method(RAND_OpenSSL()); }

 private:
  RAND_METHOD method_{};
};

TEST(NewToken, IsSixtyFourLowerCaseHexDigitsAndFreshEachTime) {
  std::string first = new_token(), second = new_token();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_NE(first, second);
}

TEST(NewToken, ComesFromTheCryptographicGenerator) {
  GeneratorSwap swap(fill_with_ab);
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += "ab";
  EXPECT_EQ(new_token(), expected);
}

TEST(NewTokenDeathTest, AFailingGeneratorEndsTheProgramInsteadOfFallingBack) {
  EXPECT_DEATH(
      {
        GeneratorSwap swap(always_fail);
        (void)new_token();
      },
      "the secure random source failed");
}

}  // namespace
}  // namespace shell
