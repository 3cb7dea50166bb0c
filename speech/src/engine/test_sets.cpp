/*
 * Gives tests the generated models and recordings from the folders two environment variables name,
 * and lets a test change a private copy of the model set without touching the shared one.
 */
#include "engine/test_sets.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace speech::testing {

std::filesystem::path generated_models() { return std::getenv("LUMARETH_TEST_MODELS"); }

std::vector<int16_t> generated_speech(const std::string& name) {
  std::ifstream in(std::filesystem::path(std::getenv("LUMARETH_TEST_SPEECH")) / name, std::ios::binary);
  // An odd last byte is dropped by the halving below.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Samples are little-endian: bytes 0x34 0x12 give 0x1234. The unsigned casts keep a low byte
    // of 0x80 or more from sign-extending over the high byte.
    samples[i] =
        static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return samples;
}

TempSet::TempSet() : folder_("engine-set"), path_(folder_.path()) {
  std::filesystem::copy(generated_models(), path_, std::filesystem::copy_options::recursive);
}

TempSet::~TempSet() = default;

void TempSet::remove(const std::string& relative) const { std::filesystem::remove_all(path_ / relative); }

void TempSet::write(const std::string& relative, const std::string& content) const {
  std::filesystem::remove_all(path_ / relative);
  std::ofstream(path_ / relative, std::ios::binary) << content;
}

}  // namespace speech::testing
