// The per-run credentials come from the operating system's generator and
// from nothing weaker. This test program stands in for getrandom(2): the
// shell's code linked into it calls the stand-in below, which passes on to
// the kernel unless a test says otherwise.
#include <gtest/gtest.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "host/remote_host.h"

namespace {

enum class Generator { Kernel, AllAb, AbInShortPiecesAfterAnInterruption, Broken };
std::atomic<Generator> generator{Generator::Kernel};
std::atomic<int> generator_calls{0};

}  // namespace

ssize_t getrandom(void* buffer, size_t size, unsigned int flags) {
  int call = ++generator_calls;
  switch (generator.load()) {
    case Generator::Kernel:
      return syscall(SYS_getrandom, buffer, size, flags);
    case Generator::AllAb:
      std::memset(buffer, 0xab, size);
      return static_cast<ssize_t>(size);
    case Generator::AbInShortPiecesAfterAnInterruption: {
      if (call == 1) {
        errno = EINTR;
        return -1;
      }
      size_t piece = std::min<size_t>(size, 5);
      std::memset(buffer, 0xab, piece);
      return static_cast<ssize_t>(piece);
    }
    case Generator::Broken:
      break;
  }
  errno = EIO;
  return -1;
}

namespace shell {
namespace {

// Swaps the generator for the length of a test.
class GeneratorSwap {
 public:
  explicit GeneratorSwap(Generator g) {
    generator_calls = 0;
    generator = g;
  }
  ~GeneratorSwap() { generator = Generator::Kernel; }
};

TEST(NewToken, IsSixtyFourLowerCaseHexDigitsAndFreshEachTime) {
  std::string first = new_token(), second = new_token();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_NE(first, second);
}

TEST(NewToken, ComesWholeFromTheOperatingSystemsGenerator) {
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += "ab";
  for (Generator g : {Generator::AllAb, Generator::AbInShortPiecesAfterAnInterruption}) {
    GeneratorSwap swap(g);
    EXPECT_EQ(new_token(), expected);
  }
}

TEST(NewTokenDeathTest, AFailingGeneratorEndsTheProgramInsteadOfFallingBack) {
  EXPECT_DEATH(
      {
        GeneratorSwap swap(Generator::Broken);
        (void)new_token();
      },
      "the secure random source failed");
}

}  // namespace
}  // namespace shell
