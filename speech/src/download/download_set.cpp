// The steps of one download, in the order they run: lock, installed check,
// staging, reuse, free space, copies, parts, final check and installation
// (whole, or of the repaired files of a damaged set).
#include "download/download_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "common/last_error.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "download/part_unpacker.h"
#include "models/sha256.h"

namespace speech {
namespace {

namespace fs = std::filesystem;
using common::last_error;
using Clock = std::chrono::steady_clock;
using Result = std::expected<void, DownloadError>;

constexpr int kAttempts = 3;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::uint64_t length_of(const fs::path& path) {
  auto st = metadata_of(path);
  return st ? static_cast<std::uint64_t>(st->st_size) : 0;
}

// `metadata` is that of the file at `path`: the same inode.
bool same_file(const struct stat& metadata, const fs::path& path) {
  auto st = metadata_of(path);
  return st && st->st_dev == metadata.st_dev && st->st_ino == metadata.st_ino;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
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

// Reads the body into the unpacker's buffers, writing each piece to the part
// file, which a later attempt resumes from, as it comes. Ends at the end of
// the body, or once the unpacker takes no more (the bytes so far failed a
// check); answers how far the part file then goes.
std::expected<std::uint64_t, DownloadError> receive(BodyReader& body, const Part& p, const fs::path& part_path,
                                                    std::uint64_t position, PartUnpacker& unpacker, CancelToken& token,
                                                    Reporter& reporter, std::uint64_t base) {
  auto io = [](std::error_code error) { return std::unexpected(DownloadError::io(error)); };
  common::UniqueFd file;
  if (auto opened = open_at(file, part_path, position); !opened) return io(opened.error());
  std::span<char> buffer;
  std::size_t filled = 0;
  for (;;) {
    if (token.is_cancelled()) {
      ::fsync(file.get());
      return std::unexpected(DownloadError::stopped());
    }
    if (buffer.empty()) {
      buffer = unpacker.next_buffer();
      if (buffer.empty()) return position;
    }
    auto n = body.read(buffer.subspan(filled));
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
    if (auto error = common::write_all(file.get(), {buffer.data() + filled, *n})) return io(error);
    filled += *n;
    if (filled == buffer.size()) {
      unpacker.hand_over(filled);
      buffer = {};
      filled = 0;
    }
    reporter.report(base + position, false);
  }
  if (filled > 0) unpacker.hand_over(filled);
  // What arrived of a part cut short stays for the next download to resume
  // from; a complete part is removed at once: it is never synced.
  if (position != p.packed && ::fsync(file.get()) != 0) return io(last_error());
  return position;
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
    if (auto fed = feed_from_file(part_path, have, unpacker); !fed) return io(fed.error());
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
    if (!*fed) return verdict();
  }
  auto received = receive(*answer->body, p, part_path, position, unpacker, token, reporter, base);
  if (!received) return std::unexpected(received.error());
  if (*received == p.packed) return verdict();
  auto consistent = unpacker.drain();
  if (!consistent) return io(consistent.error());
  if (!*consistent) return failed_check();
  return std::unexpected(DownloadError::fetch("the connection closed after " + std::to_string(*received) + " of " +
                                              std::to_string(p.packed) + " bytes"));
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
    auto installed = d_.check_installed(CheckDepth::Record);
    if (!installed) return std::unexpected(DownloadError::io(installed.error()));
    // An intact set whose record cannot be written is installed all the same.
    if (installed->unrecorded && !installed->installed())
      return std::unexpected(DownloadError::io(installed->unrecorded));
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
    return d_.replacing_installed([this]() -> Result {
      if (auto r = final_check(); !r) return r;
      return repair_ ? install_repaired() : install();
    });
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
    drop_unfinished_links();
    return {};
  }

  // A staged file that is a link to another set's copy is never written to,
  // which would write into that set: one with parts still to come (a link
  // whose run ended before it was noted) is fetched anew from its first part.
  void drop_unfinished_links() {
    for (const SetFile& f : d_.manifest.files) {
      if (!in_scope(f) || all_parts_done(f)) continue;
      auto st = metadata_of(files_dir() / f.path);
      if (st && st->st_nlink > 1) forget(f);
    }
  }

  bool all_parts_done(const SetFile& f) const {
    return std::all_of(f.parts.begin(), f.parts.end(), [&](const Part& p) { return contains(state_.done, p.name); });
  }

  // A copy is taken unread only when its set's record vouches for its
  // content; any other copy is hashed first, so that a damaged file never
  // passes from one set into the other.
  Result reuse() {
    for (const SetFile& f : d_.manifest.files) {
      if (!in_scope(f) || all_parts_done(f)) continue;
      auto found = find_reusable(d_, f);
      if (!found) continue;
      if (!found->vouched) {
        auto digest = sha256_file(found->source);
        if (!digest) return std::unexpected(DownloadError::io(digest.error()));
        if (*digest != f.sha256) continue;
      }
      fs::path target = files_dir() / f.path;
      std::error_code error;
      fs::create_directories(target.parent_path(), error);
      if (error) return std::unexpected(DownloadError::io(error));
      remove_quietly(target);
      auto link = [&] { return ::link(found->source.c_str(), target.c_str()) == 0; };
      bool linked = false;
      if (found->vouched) {
        fs::path other_dir = d_.root / found->set->set;
        linked = Downloader::replacing_in(other_dir, [&] {
          return Downloader::with_stamps_of(other_dir, [&] {
            if (!link()) return false;
            restamp_after_link(other_dir, *found->set, found->index, found->metadata);
            return true;
          });
        });
      } else {
        linked = link();
      }
      if (!linked) {
        deferred_.emplace_back(&f, found->source);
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

  // Each repaired file replaces its damaged copy by rename, which never
  // writes into another set that shares the damaged file; then the copies of
  // the other sets that were that file are mended, and the record vouches for
  // the repaired files with the stamps they have in place (a rename or link
  // moves a file's change time on), for the other files by the stamps it
  // already holds.
  Result install_repaired() {
    std::vector<Replaced> replaced;
    for (const SetFile& f : d_.manifest.files) {
      if (!in_scope(f)) continue;
      fs::path target = d_.set_dir() / f.path;
      auto before = metadata_of(target);
      std::error_code error;
      fs::create_directories(target.parent_path(), error);
      if (!error) fs::rename(files_dir() / f.path, target, error);
      if (error) return std::unexpected(DownloadError::io(error));
      replaced.push_back({&f, before});
    }
    for (const Manifest& other : d_.others) mend_other_set(other, replaced);
    auto checked = check_files(d_.set_dir(), d_.manifest, *repair_);
    if (!checked) return std::unexpected(DownloadError::io(checked.error()));
    if (auto written = write_atomic(d_.set_dir() / "verified.json", verified_json(checked->record)); !written)
      return std::unexpected(DownloadError::io(written.error()));
    // A file damaged meanwhile is marked in the record for the next download.
    if (!checked->damaged.empty()) return std::unexpected(DownloadError::checksum(checked->damaged.front()));
    clean_up();
    return {};
  }

  // A repaired file, and the metadata of the damaged copy it replaced.
  struct Replaced {
    const SetFile* file;
    std::optional<struct stat> damaged;
  };

  // The other set's copies of repaired files that were the damaged file
  // itself (linked by an upgrade) or that its record marks damaged become
  // links to the repaired files, and its record learns them. What fails here
  // leaves that set as it was, for its own checks to find.
  void mend_other_set(const Manifest& other, const std::vector<Replaced>& replaced) {
    fs::path dir = d_.root / other.set;
    Downloader::replacing_in(dir, [&] { mend_copies(other, dir, replaced); });
  }

  void mend_copies(const Manifest& other, const fs::path& dir, const std::vector<Replaced>& replaced) {
    std::vector<std::string> marked = SetRecord::read(dir, other).damaged();
    std::set<std::string> mended;
    for (const Replaced& r : replaced) {
      auto copy = std::find_if(other.files.begin(), other.files.end(),
                               [&](const SetFile& g) { return g.sha256 == r.file->sha256 && g.size == r.file->size; });
      if (copy == other.files.end()) continue;
      fs::path path = dir / copy->path;
      bool was_damaged_file = r.damaged && same_file(*r.damaged, path);
      if (!was_damaged_file && !contains(marked, copy->path)) continue;
      // The copy is known bad: should the link fail after it is gone, that
      // set's check finds it missing instead of damaged.
      remove_quietly(path);
      if (::link((d_.set_dir() / r.file->path).c_str(), path.c_str()) == 0) mended.insert(copy->path);
    }
    if (mended.empty()) return;
    auto checked = check_files(dir, other, mended);
    if (checked && checked->changed) (void)write_atomic(dir / "verified.json", verified_json(checked->record));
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
    auto index = static_cast<std::size_t>(same - other.files.begin());
    auto copy = Downloader::with_stamps_of(dir, [&]() -> std::optional<ReusableCopy> {
      auto st = metadata_of(source);
      if (!st || static_cast<std::uint64_t>(st->st_size) != file.size) return std::nullopt;
      // The file a repair replaces, which the other set shares, stands in for nothing.
      if (same_file(*st, d.set_dir() / file.path)) return std::nullopt;
      return ReusableCopy{source, SetRecord::read(dir, other).vouches_for(index, *st), &other, index, *st};
    });
    if (copy) return copy;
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
