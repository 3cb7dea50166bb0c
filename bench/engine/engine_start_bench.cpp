// One start of the service up to its first recognised result, for
// model_check_start.sh: a new Service over an installed set, the check of the
// set's files before the load (or not), the engine load and one
// transcription. Also makes that set: the generated models and a 1 GiB file
// the engine never reads, so that whatever the check reads shows.
//
//   engine_start_bench prepare DIR        DIR/root/bench-set, DIR/manifest.json and
//                                         DIR/earlier-verified.json (the record
//                                         as the earlier release wrote it)
//   engine_start_bench start DIR check|off
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "download/data_root.h"
#include "engine/engine.h"
#include "models/sha256.h"
#include "service/engine_library_loader.h"
#include "service/service.h"

namespace {

namespace fs = std::filesystem;
using common::json::Value;

constexpr std::uint64_t kFiller = 1ull << 30;
const char* const kSet = "bench-set";

int fail(const std::string& why) {
  std::fprintf(stderr, "engine_start_bench: %s\n", why.c_str());
  return 1;
}

std::string text_of(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

int prepare(const fs::path& dir) {
  fs::path set = dir / "root" / kSet;
  fs::create_directories(set);
  fs::copy(TEST_MODELS_DIR, set, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::remove(set / ".complete");
  {
    // One random MiB over and over: hashing costs the same whatever the bytes.
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (auto& word : block) word = random();
    std::ofstream filler(set / "filler.bin", std::ios::binary);
    for (std::uint64_t written = 0; written < kFiller; written += block.size() * 8)
      filler.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    if (!filler) return fail("cannot write the filler");
  }
  Value files = Value::array();
  std::uint64_t total = 0;
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(set))
    if (entry.is_regular_file()) paths.push_back(fs::relative(entry.path(), set));
  std::sort(paths.begin(), paths.end());
  for (const auto& relative : paths) {
    auto digest = speech::sha256_file(set / relative);
    if (!digest) return fail("cannot hash " + relative.string());
    std::uint64_t size = fs::file_size(set / relative);
    total += size;
    Value part = {{"name", "00-00.gz"}, {"offset", 0},    {"size", size},
                  {"sha256", *digest},  {"packed", size}, {"packed_sha256", std::string(64, '0')}};
    files.push_back({{"path", relative.string()}, {"size", size}, {"sha256", *digest}, {"parts", {part}}});
  }
  Value manifest = {{"set", kSet},    {"created", "2026-01-01T00:00:00Z"}, {"size", total}, {"packed", total},
                    {"files", files}, {"licenses", Value::array()}};
  std::ofstream(dir / "manifest.json") << common::json::write(manifest);
  auto read = speech::read_manifest(text_of(dir / "manifest.json"));
  if (!read) return fail("the manifest does not read: " + read.error());
  std::set<std::string> all;
  for (const auto& f : read->files) all.insert(f.path);
  auto recorded = speech::record_verified(set, *read, all);
  if (!recorded || !*recorded) return fail("cannot record the set verified");
  auto record = speech::read_verified(set / "verified.json");
  for (auto& seen : record->files) seen.stamp.reset();
  std::ofstream(dir / "earlier-verified.json") << speech::verified_json(*record);
  return 0;
}

int start(const fs::path& dir, bool check) {
  auto manifest = speech::read_manifest(text_of(dir / "manifest.json"));
  if (!manifest) return fail(manifest.error());
  speech::Settings settings;
  settings.root = dir / "root";
  settings.manifest = std::move(*manifest);
  settings.base_url = "http://127.0.0.1:9/";
  settings.fetcher = speech::make_http_fetcher();
  settings.check_before_load = check;
  auto service = speech::Service::make(std::move(settings), speech::make_engine_library_loader(180));
  auto engine = service->ensure_engine();
  if (!engine) return fail(engine.error().text);
  std::string pcm = text_of(fs::path(TEST_SPEECH_DIR) / "two_utterances.s16");
  std::vector<std::int16_t> samples(pcm.size() / 2);
  std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
  auto heard = (*engine)->transcribe(samples);
  if (!heard || heard->text.empty()) return fail("nothing was recognised");
  std::fflush(stdout);
  std::_Exit(0);  // the result is there: the tear-down is not part of a start
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "prepare") return prepare(args[1]);
  if (args.size() == 3 && args[0] == "start" && (args[2] == "check" || args[2] == "off"))
    return start(args[1], args[2] == "check");
  return fail("usage: engine_start_bench prepare DIR | start DIR check|off");
}
