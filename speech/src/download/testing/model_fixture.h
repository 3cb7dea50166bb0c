// Test helpers: small model sets with real digests, served by the fake
// download server (tests/peers/model-server).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/json.h"
#include "models/manifest.h"
#include "test_support/wait_until.h"

namespace speech::testing {

struct FixtureFile {
  std::string path;
  std::string content;
  std::size_t part_size = 0;  // 0: one part
  // Folder of the parts on the server; empty: the set's own.
  std::string part_set;
};

// Writes every file's gzip parts under `server_dir`/<folder>/<name> and
// answers the manifest that describes them.
Manifest make_set(const std::filesystem::path& server_dir, const std::string& set,
                  const std::vector<FixtureFile>& files);

using test_support::wait_until;

// `count` bytes that do not compress to nothing.
std::string random_bytes_text(std::size_t count, unsigned seed);

std::string gzip(const std::string& bytes);

// Writes the set's files in place, as an installed set would hold them.
void install_files(const std::filesystem::path& set_dir, const std::vector<FixtureFile>& files);

// Installs `manifest`'s set under `root` as sparse files of the listed sizes
// and records it verified: for tests that read only metadata of full-size sets.
void install_sparse_verified_set(const std::filesystem::path& root, const Manifest& manifest);

// Flips a bit of the byte at `at` of the set's file `path` in place, its
// length kept, and has the set's record vouch for every file as it now is,
// unread: what bit rot under an unchanged stamp, or a record that vouches
// wrongly, leaves behind.
void rot_under_the_record(const std::filesystem::path& set_dir, const Manifest& manifest, const std::string& path,
                          std::size_t at);

// How a process ends in the middle of a load.
enum class LoadEnd {
  Library,  // as the recognition library ends it on some files: a fault signal on the loading thread
  Kill,     // SIGKILL, as the OOM killer or a force-quit ends it
};
// Ends a child process in the middle of a load of the set in `set_dir`.
void end_a_process_while_it_loads(const std::filesystem::path& set_dir, LoadEnd how = LoadEnd::Library);

// The bytes this process has read from files and pipes so far (the kernel's
// count of its read calls): tells whether a step read a large file.
std::uint64_t bytes_read_so_far();

// The fake server, started for one test and stopped with it.
class ModelServer {
 public:
  explicit ModelServer(std::filesystem::path dir);
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Faults by request path (see the server's header); replaces earlier ones.
  void set_faults(const common::json::Value& faults);
  // Every request so far: {method, path, range, agent, fault}.
  std::vector<common::json::Value> requests() const;

 private:
  std::filesystem::path dir_, log_, faults_;
  std::optional<common::ChildProcess> server_;
  int port_ = 0;
};

}  // namespace speech::testing
