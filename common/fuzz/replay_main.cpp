// The replay of fuzz inputs without libFuzzer: `PROGRAM TARGET INPUT...`. Each
// input is a file or a folder whose files (sorted by name, hidden ones left
// out) are handed one at a time to the target's entry, each in a buffer of
// exactly its size. A missing folder is passed over (a target may have no
// crash inputs); no input at all is a failure, so a lost corpus does not pass
// unseen.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support/replay.h"

namespace {

std::map<std::string, fuzz_support::FuzzEntry>& targets() {
  static std::map<std::string, fuzz_support::FuzzEntry> registered;
  return registered;
}

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".")) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
  } else if (std::filesystem::exists(path, error)) {
    out.push_back(path);
  } else {
    std::printf("no such file or folder, passed over: %s\n", path.c_str());
  }
  return out;
}

}  // namespace

bool fuzz_support::register_replay(const char* name, FuzzEntry entry) {
  targets().emplace(name, entry);
  return true;
}

int main(int argc, char** argv) {
  auto target = argc > 1 ? targets().find(argv[1]) : targets().end();
  if (target == targets().end()) {
    std::fprintf(stderr, "usage: %s TARGET INPUT...; the targets are:", argv[0]);
    for (const auto& [name, entry] : targets()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::size_t count = 0;
  for (int i = 2; i < argc; ++i) {
    for (const auto& file : inputs_of(argv[i])) {
      std::ifstream in(file, std::ios::binary);
      std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (!in.eof() && in.fail()) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
      }
      std::printf("%s\n", file.c_str());
      std::fflush(stdout);
      // A buffer of exactly the input's size, so that AddressSanitizer sees a read past it.
      auto buffer = std::make_unique<std::uint8_t[]>(bytes.size());
      std::copy(bytes.begin(), bytes.end(), buffer.get());
      target->second(buffer.get(), bytes.size());
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return count == 0 ? 1 : 0;
}
