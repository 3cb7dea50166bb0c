// Times one part fetched through the RangedFetcher into a file (as the
// download does, through one 256 KiB buffer), or a whole set installed by the
// download driver, and prints seconds and the peak resident memory.
//
//   download_bench fetch URL OUT
//   download_bench install MANIFEST BASE_URL ROOT
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "download/download_set.h"
#include "download/ranged_fetcher.h"

namespace {

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int fetch(const std::string& url, const std::string& out) {
  auto fetcher = speech::make_http_fetcher();
  speech::CancelToken never;
  auto answer = fetcher->get(url, 0, never);
  if (!answer) {
    std::fprintf(stderr, "%s\n", answer.error().c_str());
    return 1;
  }
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  std::vector<char> buffer(262144);
  for (;;) {
    auto n = answer->body->read(buffer);
    if (!n) {
      std::fprintf(stderr, "%s\n", n.error().c_str());
      return 1;
    }
    if (*n == 0) break;
    if (::write(fd, buffer.data(), *n) != static_cast<ssize_t>(*n)) return 1;
  }
  ::fsync(fd);
  ::close(fd);
  return 0;
}

int install(const std::string& manifest_path, const std::string& base_url, const std::string& root) {
  std::stringstream text;
  text << std::ifstream(manifest_path).rdbuf();
  auto manifest = speech::read_manifest(text.str());
  if (!manifest) return 1;
  speech::Downloader d(root, *manifest, base_url, {}, speech::make_http_fetcher(), nullptr);
  speech::CancelToken token;
  auto outcome = speech::download_set(d, {}, token);
  if (!outcome) std::fprintf(stderr, "%s\n", outcome.error().message().c_str());
  return outcome ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto start = std::chrono::steady_clock::now();
  int status = 2;
  if (args.size() == 3 && args[0] == "fetch") status = fetch(args[1], args[2]);
  if (args.size() == 4 && args[0] == "install") status = install(args[1], args[2], args[3]);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("seconds %.3f peak_kib %ld\n", seconds, peak_rss_kib());
  return status;
}
