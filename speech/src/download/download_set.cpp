// The steps of one download, in the order they run: lock, installed check,
// staging, reuse, free space, copies, parts, final check and installation.
#include "download/download_set.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/last_error.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "models/sha256.h"

namespace speech {
namespace {

namespace fs = std::filesystem;
using common::last_error;
using Clock = std::chrono::steady_clock;
using Result = std::expected<void, DownloadError>;

constexpr std::size_t kReadBuffer = 262144;
constexpr std::size_t kInflateInput = 32768;
constexpr std::size_t kInflateOutput = 1 << 20;
constexpr int kAttempts = 3;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::uint64_t length_of(const fs::path& path) {
  auto st = metadata_of(path);
  return st ? static_cast<std::uint64_t>(st->st_size) : 0;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Opens `path` for writing without truncating it, and cuts it to `length`.
std::expected<void, std::error_code> open_at(common::UniqueFd& fd, const fs::path& path, std::uint64_t length) {
  fd = common::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(last_error());
  auto offset = static_cast<off_t>(length);
  if (::ftruncate(fd.get(), offset) != 0 || ::lseek(fd.get(), offset, SEEK_SET) < 0)
    return std::unexpected(last_error());
  return {};
}

bool belongs_to_reused(const Manifest& m, const PartialState& s, const Part& part) {
  for (const auto& f : m.files) {
    if (!contains(s.reused, f.path)) continue;
    for (const auto& p : f.parts)
      if (p.name == part.name && p.set == part.set) return true;
  }
  return false;
}

// Throttled progress: the state, the Service's callback and `.progress.json`.
class Reporter {
 public:
  Reporter(Downloader& d, const DownloadHooks& hooks, std::uint64_t total)
      : d_(d), hooks_(hooks), total_(total), last_(Clock::now()) {}

  void report(std::uint64_t done, bool forced) {
    auto now = Clock::now();
    if (!forced && now - last_ < hooks_.progress_interval) return;
    last_ = now;
    d_.set_download_state(DownloadState::downloading(done, total_));
    if (hooks_.on_progress) hooks_.on_progress(done, total_);
    // The progress file only informs: a failed write leaves the download going.
    (void)write_atomic(d_.root / ".progress.json",
                       progress_json({d_.manifest.set, done, total_, static_cast<std::uint32_t>(::getpid())}));
  }
  std::uint64_t total() const { return total_; }

 private:
  Downloader& d_;
  const DownloadHooks& hooks_;
  std::uint64_t total_;
  Clock::time_point last_;
};

std::string part_url(const Downloader& d, const Part& p) {
  return d.base_url + p.set.value_or(d.manifest.set) + "/" + p.name;
}

// Feeds the first `length` bytes of the part file to `hash`: the part of a
// resumed download that an earlier attempt received.
std::error_code hash_prefix(const fs::path& part_path, std::uint64_t length, common::Sha256& hash) {
  common::UniqueFd in(::open(part_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return last_error();
  std::vector<char> buffer(kReadBuffer);
  while (length > 0) {
    ssize_t n = ::read(in.get(), buffer.data(), std::min<std::uint64_t>(length, buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);  // shorter than it was a moment ago
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

// Fetches the rest of the part into its file, hashing its bytes on the way:
// the digest (lower-case hex) of the whole part file when it is complete.
std::expected<std::string, DownloadError> fetch_part(Downloader& d, const Part& p, const fs::path& part_path,
                                                     CancelToken& token, Reporter& reporter, std::uint64_t base) {
  auto io = [](std::error_code error) { return std::unexpected(DownloadError::io(error)); };
  std::uint64_t have = length_of(part_path);
  if (have == p.packed) {
    auto digest = sha256_file(part_path);
    if (!digest) return io(digest.error());
    return std::move(*digest);
  }
  std::uint64_t start = have <= p.packed ? have : 0;
  auto answer = d.fetcher->get(part_url(d, p), start, token);
  if (!answer && token.is_cancelled()) return std::unexpected(DownloadError::stopped());
  if (!answer) return std::unexpected(DownloadError::fetch(answer.error()));
  std::uint64_t position = answer->partial ? start : 0;
  common::Sha256 hash;
  if (position > 0) {
    if (auto error = hash_prefix(part_path, position, hash)) return io(error);
  }
  common::UniqueFd file;
  if (auto opened = open_at(file, part_path, position); !opened) return io(opened.error());
  std::vector<char> buffer(kReadBuffer);
  for (;;) {
    if (token.is_cancelled()) {
      ::fsync(file.get());
      return std::unexpected(DownloadError::stopped());
    }
    auto n = answer->body->read(buffer);
    if (!n) {
      ::fsync(file.get());
      if (token.is_cancelled()) return std::unexpected(DownloadError::stopped());
      return std::unexpected(DownloadError::fetch(n.error()));
    }
    if (*n == 0) break;
    position += *n;
    if (position > p.packed) {
      file.reset();
      remove_quietly(part_path);
      return std::unexpected(DownloadError::damaged(p.name));
    }
    if (auto error = common::write_all(file.get(), {buffer.data(), *n})) return io(error);
    hash.update(std::string_view(buffer.data(), *n));
    reporter.report(base + position, false);
  }
  if (position != p.packed) {
    // What arrived stays for the next download to resume from.
    if (::fsync(file.get()) != 0) return io(last_error());
    return std::unexpected(DownloadError::fetch("the connection closed after " + std::to_string(position) + " of " +
                                                std::to_string(p.packed) + " bytes"));
  }
  // A complete part is unpacked and removed at once: it is never synced.
  return hash.finish_hex();
}

// Inflates the part's gzip member into the file at the part's offset: true
// when it gave exactly the part's bytes.
// Every byte written also goes to `file_hash` when one is given.
std::expected<bool, std::error_code> unpack_part(const fs::path& part_path, const fs::path& file_path, const Part& p,
                                                 common::Sha256* file_hash) {
  if (p.offset == 0) remove_quietly(file_path);
  common::UniqueFd out;
  if (auto opened = open_at(out, file_path, p.offset); !opened) return std::unexpected(opened.error());
  common::UniqueFd in(::open(part_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(last_error());

  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  auto reject = [&]() -> std::expected<bool, std::error_code> {
    if (::ftruncate(out.get(), static_cast<off_t>(p.offset)) != 0) return std::unexpected(last_error());
    return false;
  };

  std::vector<unsigned char> input(kInflateInput), output(kInflateOutput);
  common::Sha256 hash;
  std::uint64_t count = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    if (z.avail_in == 0) {
      ssize_t n = ::read(in.get(), input.data(), input.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(last_error());
      if (n == 0) return reject();  // the member ended early
      z.next_in = input.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = output.data();
    z.avail_out = static_cast<uInt>(output.size());
    status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return reject();
    std::size_t produced = output.size() - z.avail_out;
    count += produced;
    if (count > p.size) return reject();
    std::string_view piece(reinterpret_cast<const char*>(output.data()), produced);
    hash.update(piece);
    if (file_hash) file_hash->update(piece);
    if (auto error = common::write_all(out.get(), {reinterpret_cast<const char*>(output.data()), produced}))
      return std::unexpected(error);
  }
  if (count != p.size || hash.finish_hex() != p.sha256) return reject();
  if (::fsync(out.get()) != 0) return std::unexpected(last_error());
  return true;
}

std::expected<void, std::error_code> mark_reused(PartialState& state, const SetFile& file, const fs::path& state_path) {
  for (const auto& p : file.parts)
    if (!contains(state.done, p.name)) state.done.push_back(p.name);
  if (!contains(state.reused, file.path)) state.reused.push_back(file.path);
  return write_atomic(state_path, partial_state_json(state));
}

// Everything between taking the lock and releasing it.
class Run {
 public:
  Run(Downloader& d, const DownloadHooks& hooks, CancelToken& token)
      : d_(d), hooks_(hooks), token_(token), stage_(d.root / ".partial" / d.manifest.set) {}

  Result run() {
    if (auto installed = verify_installed(d_); !installed) {
      return std::unexpected(DownloadError::io(installed.error()));
    } else if (*installed) {
      broadcast();
      return {};
    }
    if (auto r = stage(); !r) return r;
    if (auto r = reuse(); !r) return r;
    if (auto r = check_space(); !r) return r;
    if (auto r = copy_deferred(); !r) return r;
    Reporter reporter(d_, hooks_, total_packed(d_.manifest, state_));
    reporter.report(done_packed(d_.manifest, state_), true);
    if (auto r = fetch_parts(reporter); !r) return r;
    reporter.report(reporter.total(), true);
    d_.set_download_state(DownloadState::verifying());
    std::lock_guard one_verifier(d_.verifier_lock());
    if (auto r = final_check(); !r) return r;
    return install();
  }

 private:
  fs::path files_dir() const { return stage_ / "files"; }
  fs::path state_path() const { return stage_ / "state.json"; }
  void broadcast() {
    if (hooks_.broadcast) hooks_.broadcast();
  }

  Result stage() {
    std::error_code error;
    fs::create_directories(files_dir(), error);
    if (!error) fs::create_directories(stage_ / "parts", error);
    if (error) return std::unexpected(DownloadError::io(error));
    auto state = read_partial_state(state_path());
    if (state && state->set == d_.manifest.set)
      state_ = std::move(*state);
    else
      state_ = {d_.manifest.set, {}, {}};
    return {};
  }

  bool all_parts_done(const SetFile& f) const {
    return std::all_of(f.parts.begin(), f.parts.end(), [&](const Part& p) { return contains(state_.done, p.name); });
  }

  Result reuse() {
    for (const SetFile& f : d_.manifest.files) {
      if (all_parts_done(f)) continue;
      auto found = find_reusable(d_, f);
      if (!found) continue;
      auto& [source, vouched] = *found;
      if (!vouched) {
        auto digest = sha256_file(source);
        if (!digest) return std::unexpected(DownloadError::io(digest.error()));
        if (*digest != f.sha256) continue;
      }
      fs::path target = files_dir() / f.path;
      std::error_code error;
      fs::create_directories(target.parent_path(), error);
      if (error) return std::unexpected(DownloadError::io(error));
      remove_quietly(target);
      if (::link(source.c_str(), target.c_str()) != 0) {
        deferred_.emplace_back(&f, source);
        continue;
      }
      if (auto marked = mark_reused(state_, f, state_path()); !marked)
        return std::unexpected(DownloadError::io(marked.error()));
      trusted_.insert(f.path);
    }
    return {};
  }

  Result check_space() {
    std::uint64_t size = d_.manifest.size;
    std::uint64_t wanted = size + size / 10, done = size_done(d_.manifest, state_);
    std::uint64_t need = wanted > done ? wanted - done : 0;
    if (!d_.free_space_probe) return {};
    auto have = d_.free_space_probe(d_.root);
    if (have && *have < need) return std::unexpected(DownloadError::no_space(need, *have));
    return {};
  }

  Result copy_deferred() {
    for (const auto& [file, source] : deferred_) {
      fs::path target = files_dir() / file->path;
      std::error_code error;
      fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
      if (error) return std::unexpected(DownloadError::io(error));
      auto digest = sha256_file(target);
      if (!digest) return std::unexpected(DownloadError::io(digest.error()));
      if (*digest != file->sha256) {
        remove_quietly(target);
        continue;
      }
      if (auto marked = mark_reused(state_, *file, state_path()); !marked)
        return std::unexpected(DownloadError::io(marked.error()));
      trusted_.insert(file->path);
    }
    return {};
  }

  // Each file whose parts all arrive in this run, in order, is hashed whole
  // as it is written, so the final check need not read it again.
  Result fetch_parts(Reporter& reporter) {
    std::uint64_t done = done_packed(d_.manifest, state_);
    for (const SetFile& f : d_.manifest.files) {
      fs::path target = files_dir() / f.path;
      std::error_code error;
      fs::create_directories(target.parent_path(), error);
      if (error) return std::unexpected(DownloadError::io(error));
      std::optional<common::Sha256> file_hash;
      if (std::none_of(f.parts.begin(), f.parts.end(), [&](const Part& p) { return contains(state_.done, p.name); }))
        file_hash.emplace();
      for (const Part& p : f.parts) {
        if (contains(state_.done, p.name)) continue;
        if (auto r = fetch_checked(p, target, reporter, done, file_hash); !r) return r;
        done += p.packed;
        state_.done.push_back(p.name);
        if (auto written = write_atomic(state_path(), partial_state_json(state_)); !written)
          return std::unexpected(DownloadError::io(written.error()));
        reporter.report(done, false);
      }
      if (file_hash && file_hash->finish_hex() == f.sha256) trusted_.insert(f.path);
    }
    return {};
  }

  // Up to three attempts at one part; on success its bytes are in the file.
  // An attempt that fails after feeding `file_hash` leaves the file to the final check.
  Result fetch_checked(const Part& p, const fs::path& target, Reporter& reporter, std::uint64_t done,
                       std::optional<common::Sha256>& file_hash) {
    fs::path part_path = stage_ / "parts" / p.name;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (token_.is_cancelled()) return std::unexpected(DownloadError::stopped());
      auto digest = fetch_part(d_, p, part_path, token_, reporter, done);
      if (!digest) return std::unexpected(digest.error());
      if (*digest != p.packed_sha256) {
        remove_quietly(part_path);
        continue;
      }
      auto unpacked = unpack_part(part_path, target, p, file_hash ? &*file_hash : nullptr);
      if (!unpacked) return std::unexpected(DownloadError::io(unpacked.error()));
      remove_quietly(part_path);
      if (*unpacked) return {};
      file_hash.reset();
    }
    return std::unexpected(DownloadError::damaged(p.name));
  }

  Result final_check() {
    for (const SetFile& f : d_.manifest.files) {
      fs::path path = files_dir() / f.path;
      bool good = length_of(path) == f.size;
      if (good && !trusted_.contains(f.path)) {
        auto digest = sha256_file(path);
        if (!digest) return std::unexpected(DownloadError::io(digest.error()));
        good = *digest == f.sha256;
        if (good) trusted_.insert(f.path);
      }
      if (!good) {
        forget(f);
        return std::unexpected(DownloadError::checksum(f.path));
      }
    }
    return {};
  }

  void forget(const SetFile& f) {
    remove_quietly(files_dir() / f.path);
    std::erase_if(state_.done, [&](const std::string& name) {
      return std::any_of(f.parts.begin(), f.parts.end(), [&](const Part& p) { return p.name == name; });
    });
    std::erase(state_.reused, f.path);
    (void)write_atomic(state_path(), partial_state_json(state_));
  }

  Result install() {
    auto recorded = record_verified(files_dir(), d_.manifest, trusted_);
    if (!recorded) return std::unexpected(DownloadError::io(recorded.error()));
    if (!*recorded) return std::unexpected(DownloadError::checksum("verified.json"));
    std::error_code error;
    if (fs::exists(d_.set_dir(), error)) {
      fs::remove_all(d_.set_dir(), error);
      if (error) return std::unexpected(DownloadError::io(error));
    }
    fs::rename(files_dir(), d_.set_dir(), error);
    if (error) return std::unexpected(DownloadError::io(error));
    fs::remove_all(stage_, error);
    fs::remove(d_.root / ".partial", error);  // only when empty
    return {};
  }

  Downloader& d_;
  const DownloadHooks& hooks_;
  CancelToken& token_;
  fs::path stage_;
  PartialState state_;
  std::set<std::string> trusted_;
  std::vector<std::pair<const SetFile*, fs::path>> deferred_;
};

// Waits for `<root>/.lock`, showing the holder's progress meanwhile.
Result wait_for_lock(Downloader& d, const DownloadHooks& hooks, CancelToken& token, LockFile& lock) {
  for (;;) {
    auto taken = lock.try_lock();
    if (!taken) return std::unexpected(DownloadError::io(taken.error()));
    if (*taken) return {};
    if (auto other = read_other_progress(d)) {
      d.set_download_state(DownloadState::downloading(other->done, other->total));
      if (hooks.broadcast) hooks.broadcast();
    }
    if (token.wait(hooks.lock_poll)) {
      d.set_download_state(DownloadState::none());
      return std::unexpected(DownloadError::stopped());
    }
  }
}

}  // namespace

std::string gigabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
  return text;
}

std::string DownloadError::message() const {
  switch (kind) {
    case Kind::NoSpace:
      return "this computer needs " + gigabytes(need) + " free for the speech model and has " + gigabytes(have);
    case Kind::Damaged:
      return "a part of the speech model (" + detail + ") kept arriving damaged";
    case Kind::Checksum:
      return "the speech model file " + detail + " did not match its checksum";
    case Kind::Stopped:
      return {};
    case Kind::Fetch:
      return "the speech model could not be downloaded: " + detail;
    case Kind::Io:
      return "the speech model could not be saved: " + detail;
  }
  return {};
}

std::uint64_t size_done(const Manifest& m, const PartialState& s) {
  std::uint64_t sum = 0;
  for (const auto& f : m.files)
    for (const auto& p : f.parts)
      if (contains(s.done, p.name)) sum += p.size;
  return sum;
}

std::uint64_t total_packed(const Manifest& m, const PartialState& s) {
  std::uint64_t sum = 0;
  for (const auto& f : m.files)
    for (const auto& p : f.parts)
      if (!belongs_to_reused(m, s, p)) sum += p.packed;
  return sum;
}

std::uint64_t done_packed(const Manifest& m, const PartialState& s) {
  std::uint64_t sum = 0;
  for (const auto& f : m.files)
    for (const auto& p : f.parts)
      if (contains(s.done, p.name) && !belongs_to_reused(m, s, p)) sum += p.packed;
  return sum;
}

std::optional<std::pair<fs::path, bool>> find_reusable(const Downloader& d, const SetFile& file) {
  for (const Manifest& other : d.others) {
    auto same = std::find_if(other.files.begin(), other.files.end(),
                             [&](const SetFile& g) { return g.sha256 == file.sha256 && g.size == file.size; });
    if (same == other.files.end()) continue;
    fs::path dir = d.root / other.set;
    fs::path source = dir / same->path;
    auto st = metadata_of(source);
    if (!st || static_cast<std::uint64_t>(st->st_size) != file.size) continue;
    return std::pair{source, check_verified_record(dir, other)};
  }
  return std::nullopt;
}

std::expected<void, DownloadError> download_set(Downloader& d, const DownloadHooks& hooks, CancelToken& token) {
  std::error_code error;
  fs::create_directories(d.root, error);
  if (error) return std::unexpected(DownloadError::io(error));
  auto lock = LockFile::open(d.root / ".lock", true);
  if (!lock) return std::unexpected(DownloadError::io(lock.error()));
  if (auto waited = wait_for_lock(d, hooks, token, *lock); !waited) return waited;
  d.set_download_state(DownloadState::none());
  auto outcome = Run(d, hooks, token).run();
  remove_quietly(d.root / ".progress.json");
  d.set_download_state(DownloadState::none());
  lock->unlock();
  return outcome;
}

}  // namespace speech
