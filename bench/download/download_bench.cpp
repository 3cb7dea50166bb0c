// The tool of download_throughput.sh: fetches one part through the
// RangedFetcher into a file (as the download reads it, through 1 MiB
// buffers), installs a whole set through the download driver, writes a
// one-part set of SIZE pseudo-random bytes for the server and its manifest,
// runs a command and prints its wall time, CPU time (user and system, with
// every child it waited for) and peak resident memory, or touches MIB MiB of
// memory and gives it back.
//
//   download_bench fetch URL OUT
//   download_bench install MANIFEST BASE_URL ROOT
//   download_bench make-set SIZE SERVER_DIR SET MANIFEST
//   download_bench timed COMMAND [ARG...]
//   download_bench touch-memory MIB
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/sha256.h"
#include "download/download_set.h"
#include "download/ranged_fetcher.h"

namespace {

// Bytes that do not compress, as fast as they can be made; deflate stores
// them, as it stores model weights that do not compress.
int make_set(std::uint64_t size, const std::filesystem::path& server, const std::string& set,
             const std::string& manifest_path) {
  std::filesystem::create_directories(server / set);
  std::ofstream out(server / set / "00-00.gz", std::ios::binary);
  z_stream z{};
  if (deflateInit2(&z, Z_NO_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
  common::Sha256 content, packed;
  std::vector<std::uint64_t> words(1 << 17);
  std::vector<unsigned char> compressed(deflateBound(&z, words.size() * 8));
  std::uint64_t state = 0x9e3779b97f4a7c15u, left = size, packed_size = 0;
  while (left > 0 || z.avail_in > 0) {
    for (auto& w : words) {  // splitmix64
      std::uint64_t x = (state += 0x9e3779b97f4a7c15u);
      x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
      x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
      w = x ^ (x >> 31);
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, words.size() * 8));
    left -= n;
    content.update(std::string_view(reinterpret_cast<const char*>(words.data()), n));
    z.next_in = reinterpret_cast<Bytef*>(words.data());
    z.avail_in = static_cast<uInt>(n);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = compressed.data();
      z.avail_out = static_cast<uInt>(compressed.size());
      deflate(&z, flush);
      std::size_t produced = compressed.size() - z.avail_out;
      std::string_view piece(reinterpret_cast<const char*>(compressed.data()), produced);
      packed.update(piece);
      out.write(piece.data(), static_cast<std::streamsize>(produced));
      packed_size += produced;
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  std::string sha = content.finish_hex();
  common::json::Value part = {{"name", "00-00.gz"}, {"offset", 0},           {"size", size},
                              {"sha256", sha},      {"packed", packed_size}, {"packed_sha256", packed.finish_hex()}};
  common::json::Value file = {{"path", "model.onnx"}, {"size", size}, {"sha256", sha}, {"parts", {part}}};
  common::json::Value manifest = {{"set", set},      {"created", "2026-01-01T00:00:00Z"},
                                  {"size", size},    {"packed", packed_size},
                                  {"files", {file}}, {"licenses", common::json::Value::array()}};
  std::ofstream(manifest_path) << common::json::write(manifest);
  return out ? 0 : 1;
}

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Runs the command and prints "seconds S cpu C peak_kib K" for it.
int timed(char** command) {
  auto start = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::execvp(command[0], command);
    std::perror(command[0]);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) return 1;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("seconds %.3f cpu %.3f peak_kib %ld\n", seconds, seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime),
              usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Memory the virtual machine's host took back once it was free costs a
// fault on the host at its next use: touched and given back at once, it is
// at hand again for the next run, whichever it is.
int touch_memory(std::size_t mib) {
  std::size_t size = mib << 20;
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return 1;
  // In huge pages: the page cache takes its large folios from the same
  // blocks of free memory, which the host takes back whole.
  ::madvise(memory, size, MADV_HUGEPAGE);
  std::memset(memory, 1, size);
  ::munmap(memory, size);
  return 0;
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
  std::vector<char> buffer(1 << 20);
  for (;;) {
    auto n = answer->body->read(buffer);
    if (!n) {
      std::fprintf(stderr, "%s\n", n.error().c_str());
      return 1;
    }
    if (*n == 0) break;
    if (::write(fd, buffer.data(), *n) != static_cast<ssize_t>(*n)) return 1;
  }
  // Not synced, as `curl -o` does not, and as the download leaves a part it got whole.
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
  if (args.size() == 3 && args[0] == "fetch") return fetch(args[1], args[2]);
  if (args.size() == 4 && args[0] == "install") return install(args[1], args[2], args[3]);
  if (args.size() == 5 && args[0] == "make-set") return make_set(std::stoull(args[1]), args[2], args[3], args[4]);
  if (args.size() >= 2 && args[0] == "timed") return timed(argv + 2);
  if (args.size() == 2 && args[0] == "touch-memory") return touch_memory(std::stoull(args[1]));
  std::fprintf(stderr, "usage: see the top of download_bench.cpp\n");
  return 2;
}
