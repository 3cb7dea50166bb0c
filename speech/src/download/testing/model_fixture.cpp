/*
 * Builds model sets on disk for tests, either as gzip parts with a manifest whose sizes and
 * digests are computed from the given content, or as files laid out the way an installed set holds
 * them. The sparse and the bit-flipped sets both finish by recording every manifest path as
 * verified. A child process started from the MODEL_SERVER and NODE environment variables serves
 * the parts; once it has printed its port, a test steers it through a faults file and reads its
 * log back as JSON lines. Setup steps that are checked throw, so a test stops at the broken
 * fixture.
 */
#include "download/testing/model_fixture.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/sha256.h"
#include "download/load_mark.h"
#include "download/set_record.h"

namespace speech::testing {
namespace fs = std::filesystem;

std::string sha_of(const std::string& bytes) {
  common::Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

std::string gzip(const std::string& bytes) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Sized for the worst case, so one deflate call with Z_FINISH can complete; the string is cut to
  // the real length afterwards.
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void install_sparse_verified_set(const fs::path& root, const Manifest& manifest) {
  std::set<std::string> all;
  for (const auto& f : manifest.files) {
    fs::create_directories((root / manifest.set / f.path).parent_path());
    std::ofstream(root / manifest.set / f.path).close();
    // Growing the empty file writes no data, so even a listed size of gigabytes costs little disk,
    // and reads give zeros.
    fs::resize_file(root / manifest.set / f.path, f.size);
    all.insert(f.path);
  }
  auto recorded = record_verified(root / manifest.set, manifest, all);
  if (!recorded || !*recorded) throw std::runtime_error("could not record the sparse set verified");
}

void rot_under_the_record(const fs::path& set_dir, const Manifest& manifest, const std::string& path, std::size_t at) {
  {
    // The inner scope closes the file before the record is made, so the record is taken of the
    // finished change.
    std::fstream file(set_dir / path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(at));
    char byte = 0;
    file.get(byte);
    // Reading moved the position on by one, and a stream needs a seek between reading and writing.
    file.seekp(static_cast<std::streamoff>(at));
    file.put(static_cast<char>(byte ^ 1));
    // An `at` past the end fails the read; the stream then refuses the write too, and this throws.
    if (!file) throw std::runtime_error("cannot change " + path);
  }
  std::set<std::string> all;
  for (const auto& f : manifest.files) all.insert(f.path);
  auto recorded = record_verified(set_dir, manifest, all);
  if (!recorded || !*recorded) throw std::runtime_error("could not record the set as it is");
}

void end_a_process_while_it_loads(const fs::path& set_dir, LoadEnd how) {
  const int signal = how == LoadEnd::Library ? SIGSEGV : SIGKILL;
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("cannot fork");
  if (child == 0) {
    // A core limit of zero keeps the deliberate SIGSEGV from leaving a core dump.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    LoadMark::note_library_ends();
    LoadMark mark = LoadMark::begin(set_dir);
    ::raise(signal);  // no destructor runs
    ::_exit(1);
  }
  int status = 0;
  // Only death by the chosen signal counts; a child that got as far as `_exit(1)` is a failed
  // setup.
  if (::waitpid(child, &status, 0) != child || !WIFSIGNALED(status) || WTERMSIG(status) != signal)
    throw std::runtime_error("the loading child did not end as expected");
}

// Use the difference of two calls. Reading /proc/self/io adds a few bytes itself, so compare
// against a margin.
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);)
    if (line.rfind("rchar:", 0) == 0) return std::stoull(line.substr(6));
  throw std::runtime_error("/proc/self/io has no rchar line");
}

std::string random_bytes_text(std::size_t count, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(count, '\0');
  // A plain remainder, not a library distribution, gives the same text for a seed with every
  // standard library.
  for (auto& c : s) c = static_cast<char>("abcdefghijklmnopqrstuvwxyz0123456789"[gen() % 36]);
  return s;
}

static void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

Manifest make_set(const fs::path& server_dir, const std::string& set, const std::vector<FixtureFile>& files) {
  Manifest m{set, "2026-01-01T00:00:00Z", 0, 0, {}, {}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FixtureFile& f = files[i];
    SetFile file{f.path, f.content.size(), sha_of(f.content), {}};
    std::size_t step = f.part_size ? f.part_size : std::max<std::size_t>(f.content.size(), 1);
    std::size_t offset = 0, index = 0;
    // The body runs at least once, so an empty file still gets one part. Ten bytes with a
    // part_size of 4 give slices of 4, 4 and 2 at offsets 0, 4 and 8.
    do {
      std::string slice = f.content.substr(offset, step);
      std::string packed = gzip(slice);
      char name[48];
      std::snprintf(name, sizeof name, "%02zu-%02zu.gz", i, index++);
      // Offset and the first size and digest describe the unpacked slice, the second pair the gzip
      // file.
      Part p{name, offset, slice.size(), sha_of(slice), packed.size(), sha_of(packed), std::nullopt};
      if (!f.part_set.empty()) p.set = f.part_set;
      write_bytes(server_dir / (f.part_set.empty() ? set : f.part_set) / name, packed);
      m.packed += packed.size();
      file.parts.push_back(std::move(p));
      offset += slice.size();
    } while (offset < f.content.size());
    m.size += f.content.size();
    m.files.push_back(std::move(file));
  }
  return m;
}

void install_files(const fs::path& set_dir, const std::vector<FixtureFile>& files) {
  for (const auto& f : files) write_bytes(set_dir / f.path, f.content);
}

ModelServer::ModelServer(fs::path dir) : dir_(std::move(dir)) {
  const char* script = std::getenv("MODEL_SERVER");
  const char* node = std::getenv("NODE");
  if (!script || !node) throw std::runtime_error("MODEL_SERVER and NODE must be set");
  // Both files lie beside the served folder, not in it, and leftovers of an earlier run are
  // removed before the server starts.
  log_ = dir_.string() + ".log";
  faults_ = dir_.string() + ".faults.json";
  fs::create_directories(dir_);
  fs::remove(log_);
  fs::remove(faults_);
  common::ChildOptions options;
  options.program = node;
  options.arguments = {script, "--dir", dir_.string(), "--log", log_.string(), "--faults", faults_.string()};
  auto started = common::ChildProcess::spawn(options);
  if (!started) throw std::runtime_error("cannot start the model server: " + started.error().message());
  server_ = std::move(*started);
  FILE* lines = fdopen(server_->output().release(), "r");
  // Blocks until the server prints its port or closes its output, so base_url() is usable once the
  // constructor returns.
  if (!lines || std::fscanf(lines, "PORT %d", &port_) != 1) throw std::runtime_error("the model server did not start");
  std::fclose(lines);
}

ModelServer::~ModelServer() {
  server_->close_input();
  if (server_->kill(SIGTERM)) (void)server_->wait();
}

void ModelServer::set_faults(const common::json::Value& faults) {
  auto temp = faults_.string() + ".new";
  // The temporary stream closes at the end of this statement, so the rename puts a complete file
  // in place and the server cannot read half of one.
  std::ofstream(temp) << common::json::write(faults);
  fs::rename(temp, faults_);
}

std::vector<common::json::Value> ModelServer::requests() const {
  std::vector<common::json::Value> out;
  std::ifstream in(log_);
  // Lines that do not parse are skipped, such as a last line still being written.
  for (std::string line; std::getline(in, line);)
    if (auto v = common::json::read(line)) out.push_back(std::move(*v));
  return out;
}

}  // namespace speech::testing
