// Downloads one package through the updater (with progress and the signature
// check) and prints "seconds peak_rss_kib bytes" for update_download.sh.
//   update_download_bench FEED_URL PUBKEY_FILE CA_FILE
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/base64.h"
#include "updater/updater.h"

namespace {

// Reads the whole file as raw bytes; a path that cannot be opened gives an empty string, not an
// error.
std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FEED_URL PUBKEY_FILE CA_FILE\n", argv[0]);
    return 2;
  }
  std::string pub = slurp(argv[2]);
  updater::Settings settings;
  settings.endpoints = {argv[1]};
  // The setting takes the key file's entire content in base64, any trailing newline included.
  settings.pubkey = common::encode_base64({reinterpret_cast<const std::uint8_t*>(pub.data()), pub.size()});
  settings.require_signed_version = true;
  settings.ca_pem = slurp(argv[3]);
  settings.current = *webview::SemVer::parse("0.6.3");
  updater::Updater updater(settings);
  auto found = updater.check();
  // Two layers: an empty outer result is a failed check and carries an error, an empty inner one
  // means the feed has nothing newer than 0.6.3.
  if (!found || !*found) {
    std::fprintf(stderr, "no update: %s\n", found ? "nothing newer" : found.error().detail.c_str());
    return 1;
  }
  std::uint64_t bytes = 0, reports = 0;
  // The clock starts after check(), so fetching the feed is not in the printed seconds.
  auto start = std::chrono::steady_clock::now();
  auto staged = updater.download(**found,
                                 [&](std::uint64_t n, std::optional<std::uint64_t>) {
                                   // Each report counts as newly arrived bytes, not a running
                                   // total, hence the sum.
                                   bytes += n;
                                   ++reports;
                                 },
                                 {});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!staged) {
    std::fprintf(stderr, "download failed: %s\n", staged.error().detail.c_str());
    return 1;
  }
  // The peak covers the whole process so far, check() included; Linux gives ru_maxrss in KiB.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f %ld %llu\n", seconds, usage.ru_maxrss, static_cast<unsigned long long>(bytes));
  return 0;
}
