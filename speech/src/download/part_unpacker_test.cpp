#include "download/part_unpacker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "download/testing/model_fixture.h"
#include "test_support/temp_folder.h"

namespace speech {
namespace {
namespace fs = std::filesystem;

std::string sha_of(const std::string& bytes) {
  common::Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

std::string read_all(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

// Hands `packed` over in pieces of at most `piece` bytes, as a download does.
std::expected<bool, std::error_code> unpack(PartUnpacker& unpacker, const std::string& packed, std::size_t piece) {
  for (std::size_t at = 0; at < packed.size();) {
    std::span<char> buffer = unpacker.next_buffer();
    if (buffer.empty()) break;
    std::size_t n = std::min({piece, buffer.size(), packed.size() - at});
    std::copy_n(packed.data() + at, n, buffer.data());
    unpacker.hand_over(n);
    at += n;
  }
  return unpacker.finish();
}

// Only the published packed bytes pass, and only when they are the one
// member that inflates to the part: the gzip member's own checks and the
// digest of what it inflates to turn away every other stream, published or
// not, over several buffers of each stage and however the bytes come.
TEST(PartUnpacker, TakesOnlyThePublishedMemberThatInflatesToThePart) {
  test_support::TempFolder folder("unpack");
  const std::string content = testing::random_bytes_text(3 << 20, 11);
  const std::string packed = testing::gzip(content);
  const std::string prefix = "the part before ";
  Part part{"00-01.gz", prefix.size(), content.size(), sha_of(content), packed.size(), sha_of(packed), std::nullopt};

  auto with_byte_flipped = [](std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  std::string other = content;
  other[content.size() / 2] = '#';
  struct Case {
    std::string what;
    std::string packed;
    bool published = true;  // the part's packed length and digest are these bytes'
  } refused[] = {
      {"a byte after the member", packed + "x"},
      {"a second member", packed + testing::gzip("x")},
      {"the member cut short", packed.substr(0, packed.size() - 3)},
      {"the member without its trailer", packed.substr(0, packed.size() - 8)},
      {"a wrong CRC-32 in the trailer", with_byte_flipped(packed, packed.size() - 8)},
      {"a wrong length in the trailer", with_byte_flipped(packed, packed.size() - 4)},
      {"damaged deflate data", with_byte_flipped(packed, packed.size() / 2)},
      {"other bytes of the same length", testing::gzip(other)},
      {"more bytes than the part", testing::gzip(content + "y")},
      {"fewer bytes than the part", testing::gzip(content.substr(1))},
      {"unpublished bytes that inflate to the part", with_byte_flipped(packed, 4), false},
  };
  for (std::size_t piece : {std::size_t{4093}, std::size_t{1} << 20}) {
    fs::path file = folder.path() / "file";
    std::ofstream(file, std::ios::binary) << prefix << "left by an attempt before";
    {
      PartUnpacker unpacker(part, nullptr);
      ASSERT_TRUE(unpacker.open(file));
      EXPECT_EQ(unpack(unpacker, packed, piece), true) << piece;
    }
    EXPECT_TRUE(read_all(file) == prefix + content) << piece;

    for (const Case& c : refused) {
      Part as_published = part;
      if (c.published) {
        as_published.packed = c.packed.size();
        as_published.packed_sha256 = sha_of(c.packed);
      }
      PartUnpacker unpacker(as_published, nullptr);
      ASSERT_TRUE(unpacker.open(file));
      EXPECT_EQ(unpack(unpacker, c.packed, piece), false) << c.what << ", pieces of " << piece;
      ASSERT_TRUE(unpacker.reject());
      EXPECT_EQ(fs::file_size(file), prefix.size()) << c.what;
    }
  }
}

}  // namespace
}  // namespace speech
