// The steps of one download, in the order they run: lock, installed check,
// staging, reuse, free space, copies, parts, final check and installation
// (whole, or of the repaired files of a damaged set).
#include "download/download_set.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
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
constexpr std::size_t kInflateOutput = 1 << 20;
// Written bytes of a file whose write-back is started while more are written,
// so that its sync at the end waits for little.
constexpr std::uint64_t kWriteBackStep = 8 << 20;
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

// A part belongs to a reused file when some file in `reused` has a part of
// the same name and set.
bool belongs_to_reused(const Manifest& m, const PartialState& s, const Part& part) {
  for (const auto& f : m.files) {
    if (!contains(s.reused, f.path)) continue;
    for (const auto& p : f.parts)
      if (p.name == part.name && p.set == part.set) return true;
  }
  return false;
}

using FileFilter = std::function<bool(const SetFile&)>;

bool every_file(const SetFile&) { return true; }

std::uint64_t packed_to_fetch(const Manifest& m, const PartialState& s, const FileFilter& wanted, bool only_done) {
  std::uint64_t sum = 0;
  for (const auto& f : m.files) {
    if (!wanted(f)) continue;
    for (const auto& p : f.parts)
      if ((!only_done || contains(s.done, p.name)) && !belongs_to_reused(m, s, p)) sum += p.packed;
  }
  return sum;
}

std::uint64_t unpacked_done(const Manifest& m, const PartialState& s, const FileFilter& wanted) {
  std::uint64_t sum = 0;
  for (const auto& f : m.files) {
    if (!wanted(f)) continue;
    for (const auto& p : f.parts)
      if (contains(s.done, p.name)) sum += p.size;
  }
  return sum;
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

// Unpacks one part into its file as its packed bytes come, in order: checks
// the packed digest, inflates the single gzip member at the part's offset and
// checks its length and digest, feeding every byte written to `file_hash`
// too when one is given. Nothing is held beyond one output buffer.
class PartUnpacker {
 public:
  PartUnpacker(const Part& p, common::Sha256* file_hash) : part_(p), file_hash_(file_hash) {}
  ~PartUnpacker() {
    if (started_) inflateEnd(&z_);
  }
  PartUnpacker(const PartUnpacker&) = delete;
  PartUnpacker& operator=(const PartUnpacker&) = delete;

  // A file is rebuilt from scratch with its first part; a later part drops
  // whatever an earlier attempt left after its offset.
  std::expected<void, std::error_code> open(const fs::path& file_path) {
    if (part_.offset == 0) remove_quietly(file_path);
    if (auto opened = open_at(out_, file_path, part_.offset); !opened) return opened;
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK)
      return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    started_ = true;
    written_back_ = part_.offset;
    return {};
  }

  // False once the bytes cannot be this part (corrupt data, too much output).
  std::expected<bool, std::error_code> feed(std::span<const char> bytes) {
    packed_hash_.update(std::string_view(bytes.data(), bytes.size()));
    if (broken_) return false;
    if (ended_) return true;  // bytes after the member only count for the packed digest
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z_.avail_in = static_cast<uInt>(bytes.size());
    // A full output buffer may leave output of the input already taken.
    do {
      z_.next_out = output_.data();
      z_.avail_out = static_cast<uInt>(output_.size());
      int status = inflate(&z_, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) broken_ = true;
      std::size_t produced = output_.size() - z_.avail_out;
      count_ += produced;
      if (count_ > part_.size) broken_ = true;
      if (broken_) return false;
      if (auto written = write(produced); !written) return std::unexpected(written.error());
      ended_ = status == Z_STREAM_END;
    } while (!ended_ && (z_.avail_in > 0 || z_.avail_out == 0));
    return true;
  }

  // After the last packed byte: true when the part is complete and correct
  // (its file then synced to disk); false after which `reject` undoes it.
  std::expected<bool, std::error_code> finish() {
    bool good = !broken_ && ended_ && count_ == part_.size && content_hash_.finish_hex() == part_.sha256 &&
                packed_hash_.finish_hex() == part_.packed_sha256;
    if (!good) return false;
    if (::fsync(out_.get()) != 0) return std::unexpected(last_error());
    return true;
  }

  std::expected<void, std::error_code> reject() {
    if (::ftruncate(out_.get(), static_cast<off_t>(part_.offset)) != 0) return std::unexpected(last_error());
    return {};
  }

 private:
  std::expected<void, std::error_code> write(std::size_t produced) {
    std::string_view piece(reinterpret_cast<const char*>(output_.data()), produced);
    content_hash_.update(piece);
    if (file_hash_) file_hash_->update(piece);
    if (auto error = common::write_all(out_.get(), piece)) return std::unexpected(error);
    std::uint64_t end = part_.offset + count_;
    if (end - written_back_ >= kWriteBackStep) {
      // Only a head start for the sync at the end; a failure shows there.
      (void)::sync_file_range(out_.get(), static_cast<off_t>(written_back_), static_cast<off_t>(end - written_back_),
                              SYNC_FILE_RANGE_WRITE);
      written_back_ = end;
    }
    return {};
  }

  const Part& part_;
  common::Sha256* file_hash_;
  common::UniqueFd out_;
  z_stream z_{};
  bool started_ = false, ended_ = false, broken_ = false;
  std::uint64_t count_ = 0, written_back_ = 0;
  common::Sha256 packed_hash_, content_hash_;
  std::vector<unsigned char> output_ = std::vector<unsigned char>(kInflateOutput);
};

// Unpacks on a thread of its own while the reading thread fetches the next
// bytes: the network is drained while the bytes before are inflated, hashed
// and written. The bytes pass through a few buffers, each filled by the
// reading thread and handed over whole; when no thread can be started, each
// is unpacked where it is handed over.
class UnpackPipe {
 public:
  explicit UnpackPipe(PartUnpacker& unpacker) : unpacker_(unpacker) {
    for (auto& b : buffers_) b.resize(kReadBuffer);
    try {
      worker_ = std::thread([this] { unpack_handed_over(); });
    } catch (const std::system_error&) {
    }
  }
  ~UnpackPipe() { stop(); }
  UnpackPipe(const UnpackPipe&) = delete;
  UnpackPipe& operator=(const UnpackPipe&) = delete;

  // The buffer to read the next bytes into, once the unpacker is done with
  // it; empty once the unpacker has failed (no use fetching the rest).
  std::span<char> next_buffer() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return handed_ - unpacked_ < kBuffers; });
    if (failed_) return {};
    return buffers_[handed_ % kBuffers];
  }

  // The first `length` bytes of the buffer go to the unpacker.
  void hand_over(std::size_t length) {
    if (!worker_.joinable()) {
      unpack(buffers_[handed_ % kBuffers].data(), length);
      ++handed_;
      ++unpacked_;
      return;
    }
    std::lock_guard guard(lock_);
    lengths_[handed_ % kBuffers] = length;
    ++handed_;
    changed_.notify_all();
  }

  // Once every byte handed over is unpacked: false when they failed a check.
  std::expected<bool, std::error_code> finish() {
    stop();
    if (error_) return std::unexpected(error_);
    return !failed_;
  }

 private:
  static constexpr std::size_t kBuffers = 4;

  void stop() {
    {
      std::lock_guard guard(lock_);
      closed_ = true;
      changed_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
  }

  void unpack_handed_over() {
    for (;;) {
      std::size_t slot = 0, length = 0;
      {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return handed_ > unpacked_ || closed_; });
        if (handed_ == unpacked_) return;
        slot = unpacked_ % kBuffers;
        length = lengths_[slot];
      }
      unpack(buffers_[slot].data(), length);
      std::lock_guard guard(lock_);
      ++unpacked_;
      changed_.notify_all();
    }
  }

  // Only the unpacking thread writes error_ and failed_ while it runs.
  void unpack(const char* bytes, std::size_t length) {
    if (failed_) return;
    auto fed = unpacker_.feed({bytes, length});
    if (fed && *fed) return;
    if (!fed) error_ = fed.error();
    failed_ = true;
  }

  PartUnpacker& unpacker_;
  std::array<std::vector<char>, kBuffers> buffers_;
  std::mutex lock_;  // guards the counts, lengths_ and closed_
  std::condition_variable changed_;
  std::array<std::size_t, kBuffers> lengths_{};
  std::uint64_t handed_ = 0, unpacked_ = 0;
  bool closed_ = false;
  std::atomic<bool> failed_{false};
  std::error_code error_;
  std::thread worker_;
};

// Feeds the first `length` bytes of the part file to the unpacker: what an
// earlier attempt received.
std::expected<bool, std::error_code> feed_from_file(const fs::path& part_path, std::uint64_t length,
                                                    PartUnpacker& unpacker) {
  common::UniqueFd in(::open(part_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(last_error());
  std::vector<char> buffer(kReadBuffer);
  while (length > 0) {
    ssize_t n = ::read(in.get(), buffer.data(), std::min<std::uint64_t>(length, buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));  // shorter than a moment ago
    auto fed = unpacker.feed({buffer.data(), static_cast<std::size_t>(n)});
    if (!fed || !*fed) return fed;
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// One attempt at a part: what is not yet in its part file is fetched into it
// and unpacked into the file as it arrives. True when the part is in place;
// false when its bytes failed a check (the part file is then removed and the
// file cut back to the part's offset).
std::expected<bool, DownloadError> fetch_and_unpack(Downloader& d, const Part& p, const fs::path& part_path,
                                                    const fs::path& file_path, common::Sha256* file_hash,
                                                    CancelToken& token, Reporter& reporter, std::uint64_t base) {
  auto io = [](std::error_code error) { return std::unexpected(DownloadError::io(error)); };
  PartUnpacker unpacker(p, file_hash);
  if (auto opened = unpacker.open(file_path); !opened) return io(opened.error());
  auto failed_check = [&]() -> std::expected<bool, DownloadError> {
    remove_quietly(part_path);
    if (auto undone = unpacker.reject(); !undone) return io(undone.error());
    return false;
  };
  auto verdict = [&]() -> std::expected<bool, DownloadError> {
    auto good = unpacker.finish();
    if (!good) return io(good.error());
    if (!*good) return failed_check();
    remove_quietly(part_path);
    return true;
  };

  std::uint64_t have = length_of(part_path);
  if (have == p.packed) {  // received whole by an earlier attempt
    auto fed = feed_from_file(part_path, have, unpacker);
    if (!fed) return io(fed.error());
    if (!*fed) return failed_check();
    return verdict();
  }
  std::uint64_t start = have <= p.packed ? have : 0;
  auto answer = d.fetcher->get(part_url(d, p), start, token);
  if (!answer && token.is_cancelled()) return std::unexpected(DownloadError::stopped());
  if (!answer) return std::unexpected(DownloadError::fetch(answer.error()));
  std::uint64_t position = answer->partial ? start : 0;
  if (position > 0) {
    auto fed = feed_from_file(part_path, position, unpacker);
    if (!fed) return io(fed.error());
    if (!*fed) return failed_check();
  }
  common::UniqueFd file;
  if (auto opened = open_at(file, part_path, position); !opened) return io(opened.error());
  UnpackPipe pipe(unpacker);
  for (;;) {
    if (token.is_cancelled()) {
      ::fsync(file.get());
      return std::unexpected(DownloadError::stopped());
    }
    std::span<char> buffer = pipe.next_buffer();
    if (buffer.empty()) break;  // the bytes so far failed a check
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
    // The part file is what a later attempt resumes from.
    if (auto error = common::write_all(file.get(), {buffer.data(), *n})) return io(error);
    pipe.hand_over(*n);
    reporter.report(base + position, false);
  }
  auto unpacked = pipe.finish();
  if (!unpacked) return io(unpacked.error());
  if (!*unpacked) return failed_check();
  if (position != p.packed) {
    // What arrived stays for the next download to resume from.
    if (::fsync(file.get()) != 0) return io(last_error());
    return std::unexpected(DownloadError::fetch("the connection closed after " + std::to_string(position) + " of " +
                                                std::to_string(p.packed) + " bytes"));
  }
  // A complete part is removed at once: it is never synced.
  return verdict();
}

std::expected<void, std::error_code> mark_reused(PartialState& state, const SetFile& file, const fs::path& state_path) {
  for (const auto& p : file.parts)
    if (!contains(state.done, p.name)) state.done.push_back(p.name);
  if (!contains(state.reused, file.path)) state.reused.push_back(file.path);
  return write_atomic(state_path, partial_state_json(state));
}

// Everything between taking the lock and releasing it. A set that is
// installed with damaged files is repaired: only those are fetched and put
// in place, the others stay as they are.
class Run {
 public:
  Run(Downloader& d, const DownloadHooks& hooks, CancelToken& token)
      : d_(d), hooks_(hooks), token_(token), stage_(d.root / ".partial" / d.manifest.set) {}

  Result run() {
    auto installed = check_installed(d_);
    if (!installed) return std::unexpected(DownloadError::io(installed.error()));
    if (installed->installed()) {
      broadcast();
      return {};
    }
    if (installed->present) repair_ = std::set<std::string>(installed->damaged.begin(), installed->damaged.end());
    if (auto r = stage(); !r) return r;
    if (auto r = reuse(); !r) return r;
    if (auto r = check_space(); !r) return r;
    if (auto r = copy_deferred(); !r) return r;
    Reporter reporter(d_, hooks_, packed_to_fetch(d_.manifest, state_, wanted(), false));
    reporter.report(packed_to_fetch(d_.manifest, state_, wanted(), true), true);
    if (auto r = fetch_parts(reporter); !r) return r;
    reporter.report(reporter.total(), true);
    d_.set_download_state(DownloadState::verifying());
    std::lock_guard one_verifier(d_.verifier_lock());
    if (auto r = final_check(); !r) return r;
    return repair_ ? install_repaired() : install();
  }

 private:
  fs::path files_dir() const { return stage_ / "files"; }
  fs::path state_path() const { return stage_ / "state.json"; }
  void broadcast() {
    if (hooks_.broadcast) hooks_.broadcast();
  }
  // The files this run fetches: all of them, or those a repair replaces.
  bool in_scope(const SetFile& f) const { return !repair_ || repair_->contains(f.path); }
  FileFilter wanted() const {
    return [this](const SetFile& f) { return in_scope(f); };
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

  // A copy is taken unread only when its set's record vouches for its
  // content by its stamp; any other copy is hashed first, so that a damaged
  // file never passes from one set into the other.
  Result reuse() {
    for (const SetFile& f : d_.manifest.files) {
      if (!in_scope(f) || all_parts_done(f)) continue;
      auto found = find_reusable(d_, f);
      if (!found) continue;
      fs::path other_dir = d_.root / found->set->set;
      auto before = metadata_of(found->source);
      auto record = read_verified(other_dir / "verified.json");
      bool content_vouched =
          found->vouched && before && record && vouches_for_content(*record, *found->set, found->index, *before);
      if (!content_vouched) {
        auto digest = sha256_file(found->source);
        if (!digest) return std::unexpected(DownloadError::io(digest.error()));
        if (*digest != f.sha256) continue;
      }
      fs::path target = files_dir() / f.path;
      std::error_code error;
      fs::create_directories(target.parent_path(), error);
      if (error) return std::unexpected(DownloadError::io(error));
      remove_quietly(target);
      if (::link(found->source.c_str(), target.c_str()) != 0) {
        deferred_.emplace_back(&f, found->source);
        continue;
      }
      if (content_vouched) restamp_after_link(other_dir, *found->set, found->index, *before);
      if (auto marked = mark_reused(state_, f, state_path()); !marked)
        return std::unexpected(DownloadError::io(marked.error()));
      trusted_.insert(f.path);
    }
    return {};
  }

  Result check_space() {
    std::uint64_t size = d_.manifest.size;
    if (repair_) {
      size = 0;
      for (const SetFile& f : d_.manifest.files)
        if (in_scope(f)) size += f.size;
    }
    std::uint64_t wanted_bytes = size + size / 10, done = unpacked_done(d_.manifest, state_, wanted());
    std::uint64_t need = wanted_bytes > done ? wanted_bytes - done : 0;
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
  // as it is written, so the final check need not read it again; a file of
  // one part is hashed once, its part's digest being the file's.
  Result fetch_parts(Reporter& reporter) {
    std::uint64_t done = packed_to_fetch(d_.manifest, state_, wanted(), true);
    for (const SetFile& f : d_.manifest.files) {
      if (!in_scope(f)) continue;
      fs::path target = files_dir() / f.path;
      std::error_code error;
      fs::create_directories(target.parent_path(), error);
      if (error) return std::unexpected(DownloadError::io(error));
      bool whole = f.parts.size() == 1 && f.parts[0].offset == 0 && f.parts[0].size == f.size;
      bool fresh =
          std::none_of(f.parts.begin(), f.parts.end(), [&](const Part& p) { return contains(state_.done, p.name); });
      std::optional<common::Sha256> file_hash;
      if (fresh && !whole) file_hash.emplace();
      bool fetched = false;
      for (const Part& p : f.parts) {
        if (contains(state_.done, p.name)) continue;
        if (auto r = fetch_checked(p, target, reporter, done, file_hash); !r) return r;
        fetched = true;
        done += p.packed;
        state_.done.push_back(p.name);
        if (auto written = write_atomic(state_path(), partial_state_json(state_)); !written)
          return std::unexpected(DownloadError::io(written.error()));
        reporter.report(done, false);
      }
      if (whole ? fetched && f.parts[0].sha256 == f.sha256 : file_hash && file_hash->finish_hex() == f.sha256)
        trusted_.insert(f.path);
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
      auto in_place =
          fetch_and_unpack(d_, p, part_path, target, file_hash ? &*file_hash : nullptr, token_, reporter, done);
      if (!in_place) {
        file_hash.reset();
        return std::unexpected(in_place.error());
      }
      if (*in_place) return {};
      file_hash.reset();
    }
    return std::unexpected(DownloadError::damaged(p.name));
  }

  Result final_check() {
    for (const SetFile& f : d_.manifest.files) {
      if (!in_scope(f)) continue;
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
    clean_up();
    return {};
  }

  // Each repaired file replaces its damaged copy by rename; then the record
  // vouches for them with the stamps they have in place (a rename moves a
  // file's change time on), the other files by the stamps it already holds.
  Result install_repaired() {
    for (const SetFile& f : d_.manifest.files) {
      if (!in_scope(f)) continue;
      fs::path target = d_.set_dir() / f.path;
      std::error_code error;
      fs::create_directories(target.parent_path(), error);
      if (!error) fs::rename(files_dir() / f.path, target, error);
      if (error) return std::unexpected(DownloadError::io(error));
    }
    auto checked = check_files(d_.set_dir(), d_.manifest, *repair_);
    if (!checked) return std::unexpected(DownloadError::io(checked.error()));
    if (auto written = write_atomic(d_.set_dir() / "verified.json", verified_json(checked->record)); !written)
      return std::unexpected(DownloadError::io(written.error()));
    // A file damaged meanwhile is marked in the record for the next download.
    if (!checked->damaged.empty()) return std::unexpected(DownloadError::checksum(checked->damaged.front()));
    clean_up();
    return {};
  }

  void clean_up() {
    std::error_code error;
    fs::remove_all(stage_, error);
    fs::remove(d_.root / ".partial", error);  // only when empty
  }

  Downloader& d_;
  const DownloadHooks& hooks_;
  CancelToken& token_;
  fs::path stage_;
  std::optional<std::set<std::string>> repair_;  // the damaged files of an installed set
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

std::uint64_t size_done(const Manifest& m, const PartialState& s) { return unpacked_done(m, s, every_file); }

std::uint64_t total_packed(const Manifest& m, const PartialState& s) {
  return packed_to_fetch(m, s, every_file, false);
}

std::uint64_t done_packed(const Manifest& m, const PartialState& s) { return packed_to_fetch(m, s, every_file, true); }

std::optional<ReusableCopy> find_reusable(const Downloader& d, const SetFile& file) {
  for (const Manifest& other : d.others) {
    auto same = std::find_if(other.files.begin(), other.files.end(),
                             [&](const SetFile& g) { return g.sha256 == file.sha256 && g.size == file.size; });
    if (same == other.files.end()) continue;
    fs::path dir = d.root / other.set;
    fs::path source = dir / same->path;
    auto st = metadata_of(source);
    if (!st || static_cast<std::uint64_t>(st->st_size) != file.size) continue;
    return ReusableCopy{source, check_verified_record(dir, other), &other,
                        static_cast<std::size_t>(same - other.files.begin())};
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
