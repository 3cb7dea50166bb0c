#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

// FIPS 180-2 examples, fed whole and in uneven pieces.
TEST(Sha256, MatchesTheStandardExamplesWhateverThePieces) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    Sha256 whole;
    whole.update(c.input);
    EXPECT_EQ(whole.finish_hex(), c.digest) << c.input.substr(0, 10);
    Sha256 pieces;
    for (std::size_t at = 0, step = 1; at < c.input.size(); at += step, step = step * 3 + 1)
      pieces.update(std::string_view(c.input).substr(at, step));
    EXPECT_EQ(pieces.finish_hex(), c.digest) << c.input.substr(0, 10);
  }
}

}  // namespace
}  // namespace common
