// Appends a recording's audio in 100 ms chunks straight to the library's
// streaming recording, as the service would, and prints the milliseconds of
// each append, one a line, then the total.
//
//   dictation_bare MODELS_DIR SPEECH_FILE
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/engine.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: dictation_bare MODELS_DIR SPEECH_FILE\n");
    return 2;
  }
  auto engine = speech::load_engine(argv[1], 180);
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().reason.c_str());
    return 1;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] =
        static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  auto recording = engine->open_with_phrases({});
  if (!recording) return 1;
  using Clock = std::chrono::steady_clock;
  double total = 0;
  for (size_t at = 0; at < samples.size(); at += 1600) {
    std::span<const int16_t> chunk(samples.data() + at, std::min<size_t>(1600, samples.size() - at));
    auto start = Clock::now();
    auto progress = recording->append(chunk);
    auto pieces = recording->pieces();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!progress) return 1;
    std::printf("%.3f\n", ms);
    total += ms;
  }
  std::printf("total %.3f\n", total);
  return 0;
}
