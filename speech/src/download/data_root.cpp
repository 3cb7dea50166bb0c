/*
 * Turns the data root's records into JSON text and back, replaces files atomically, and wraps the
 * metadata, free-space and file-lock calls. Reading runs from read_json through the typed member
 * helpers, and a required member that is missing or of the wrong type makes the whole record
 * absent instead of half filled. The functions ending in _json only build text; write_atomic puts
 * bytes on disk. Its temporary names and the prefixes in remove_stale_record_temporaries must be
 * kept in step.
 */
#include "download/data_root.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/atomic_file.h"
#include "common/json.h"
#include "common/last_error.h"
#include "common/stale_temporaries.h"

namespace speech {
namespace {

using common::last_error;
using common::json::Ordered;
using common::json::Value;

// An unreadable file, bad JSON and a value that is not an object all give none, so callers can
// look up members without checking the type again.
std::optional<Value> read_json(const std::filesystem::path& path) {
  auto text = common::read_file(path);
  if (!text) return std::nullopt;
  auto value = common::json::read(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

const Value* member(const Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Value& object, const char* key) {
  const Value* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Accepts whole numbers from 0 up, whether the value holds them as unsigned or signed; -1, 5.0 and
// "5" give none.
std::optional<std::uint64_t> count_of(const Value& object, const char* key) {
  const Value* v = member(object, key);
  if (!v || !v->is_number_unsigned()) {
    if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
    return std::nullopt;
  }
  return v->get<std::uint64_t>();
}

// One element that is not a string refuses the whole array, while an empty array is a valid empty
// list.
std::optional<std::vector<std::string>> texts_of(const Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

std::string progress_json(const Progress& p) {
  Ordered o;
  o["set"] = p.set;
  o["done"] = p.done;
  o["total"] = p.total;
  o["pid"] = static_cast<std::int32_t>(p.pid);
  return common::json::write(o);
}

std::string partial_state_json(const PartialState& s) {
  Ordered o;
  o["set"] = s.set;
  o["done"] = s.done;
  o["reused"] = s.reused;
  return common::json::write(o);
}

std::string verified_json(const Verified& v) {
  Ordered o;
  o["set"] = v.set;
  o["files"] = Ordered::array();
  for (const auto& f : v.files) {
    Ordered seen;
    seen["path"] = f.path;
    seen["size"] = f.size;
    seen["mtime_ns"] = f.mtime_ns;
    // The two stamp members are written together or not at all, because read_verified refuses one
    // without the other.
    if (f.stamp) {
      seen["inode"] = f.stamp->inode;
      seen["ctime_ns"] = f.stamp->ctime_ns;
    }
    if (f.damaged) seen["damaged"] = true;
    o["files"].push_back(std::move(seen));
  }
  if (v.library_ends > 0) o["library_ends"] = v.library_ends;
  return common::json::write_pretty(o, 2);
}

std::optional<Progress> read_progress(const std::filesystem::path& path) {
  auto v = read_json(path);
  if (!v) return std::nullopt;
  auto set = text_of(*v, "set");
  auto done = count_of(*v, "done");
  auto total = count_of(*v, "total");
  auto pid = count_of(*v, "pid");
  // The range is checked before the cast to 32 bits, which would turn 4294967296 into 0.
  if (!set || !done || !total || !pid || *pid > UINT32_MAX) return std::nullopt;
  return Progress{*set, *done, *total, static_cast<std::uint32_t>(*pid)};
}

std::optional<PartialState> read_partial_state(const std::filesystem::path& path) {
  auto v = read_json(path);
  if (!v) return std::nullopt;
  auto set = text_of(*v, "set");
  const Value* done = member(*v, "done");
  if (!set || !done) return std::nullopt;
  auto done_names = texts_of(*done);
  if (!done_names) return std::nullopt;
  PartialState state{*set, std::move(*done_names), {}};
  // "reused" may be absent, which leaves the list empty; when present it must be an array of
  // strings, or the record is refused.
  if (const Value* reused = member(*v, "reused")) {
    auto paths = texts_of(*reused);
    if (!paths) return std::nullopt;
    state.reused = std::move(*paths);
  }
  return state;
}

std::optional<Verified> read_verified(const std::filesystem::path& path) {
  auto v = read_json(path);
  if (!v) return std::nullopt;
  auto set = text_of(*v, "set");
  const Value* files = member(*v, "files");
  if (!set || !files || !files->is_array()) return std::nullopt;
  Verified record{*set, {}};
  for (const auto& f : *files) {
    if (!f.is_object()) return std::nullopt;
    auto p = text_of(f, "path");
    auto size = count_of(f, "size");
    auto mtime = count_of(f, "mtime_ns");
    if (!p || !size || !mtime) return std::nullopt;
    Seen seen{*p, *size, *mtime, std::nullopt, false};
    // The stamp and the damaged mark came later: records without them still read.
    const Value* inode = member(f, "inode");
    const Value* ctime = member(f, "ctime_ns");
    // Either member alone makes both required, so a half-written stamp refuses the record and is
    // not taken for an unstamped file.
    if (inode || ctime) {
      auto inode_number = count_of(f, "inode");
      auto ctime_ns = count_of(f, "ctime_ns");
      if (!inode_number || !ctime_ns) return std::nullopt;
      seen.stamp = FileStamp{*inode_number, *ctime_ns};
    }
    if (const Value* damaged = member(f, "damaged")) {
      if (!damaged->is_boolean()) return std::nullopt;
      seen.damaged = damaged->get<bool>();
    }
    record.files.push_back(std::move(seen));
  }
  if (member(*v, "library_ends")) {
    auto ends = count_of(*v, "library_ends");
    // Absent means 0, matching verified_json, which leaves a zero out.
    if (!ends || *ends > UINT32_MAX) return std::nullopt;
    record.library_ends = static_cast<std::uint32_t>(*ends);
  }
  return record;
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  // Shared by all threads of the process; together with the pid it makes each name unique. The
  // first write of verified.json by process 42 goes through "verified.tmp-42-1" in the same
  // folder.
  static std::atomic<std::uint64_t> writers{0};
  auto temp = target;
  temp.replace_extension("tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++writers));
  return common::write_file_atomically(target, bytes, {.temp = temp, .mode = 0666, .sync_folder = true});
}

void remove_stale_record_temporaries(const std::filesystem::path& root, const std::vector<std::string>& sets) {
  auto clean = [](const std::filesystem::path& folder, std::string_view prefix) {
    common::remove_stale_temporaries(folder,
                                     [&](std::string_view name) { return common::writer_of(name, prefix, true); });
  };
  // The prefix is what write_atomic makes of ".progress.json": the extension is replaced and the
  // leading dot stays.
  clean(root, ".progress.tmp-");
  for (const auto& set : sets) {
    clean(root / set, "verified.tmp-");
    clean(root / ".partial" / set, "state.tmp-");
    clean(root / ".partial" / set / "files", "verified.tmp-");
  }
}

namespace {

std::uint64_t timespec_ns(const timespec& t) {
  // Negative times would wrap when cast to unsigned, so they become 0, as do nanoseconds outside
  // one second. 2 s and 5 ns give 2000000005.
  if (t.tv_sec < 0 || t.tv_nsec < 0 || t.tv_nsec >= 1'000'000'000) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

std::uint64_t modified_ns(const struct stat& metadata) { return timespec_ns(metadata.st_mtim); }

std::optional<struct stat> metadata_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

FileStamp stamp_of(const struct stat& metadata) {
  return {static_cast<std::uint64_t>(metadata.st_ino), timespec_ns(metadata.st_ctim)};
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
  std::filesystem::path probe = path;
  // Climbs until something exists, so the space can be asked for before the folder is created. The
  // root is its own parent and a relative path ends up empty; both end the loop with none.
  while (!metadata_of(probe)) {
    if (probe.empty() || probe == probe.parent_path()) return std::nullopt;
    probe = probe.parent_path();
  }
  struct statvfs fs {};
  if (::statvfs(probe.c_str(), &fs) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 are 4096000 bytes. Both are
  // widened before the multiplication.
  return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

std::expected<LockFile, std::error_code> LockFile::open(const std::filesystem::path& path, bool create) {
  // The lock belongs to the open file, not to the process, so a program started from here that
  // inherited the descriptor could keep it held after this side closes; O_CLOEXEC prevents that.
  // Without `create` a missing file is an error.
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666));
  if (!fd) return std::unexpected(last_error());
  return LockFile(std::move(fd));
}

std::expected<bool, std::error_code> LockFile::try_lock() {
  for (;;) {
    // LOCK_NB makes a held lock return at once as EWOULDBLOCK, which is an answer and not an
    // error; a call interrupted by a signal is repeated.
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(last_error());
  }
}

// The descriptor stays open, so try_lock can be called again on the same object.
void LockFile::unlock() { ::flock(fd_.get(), LOCK_UN); }

}  // namespace speech
