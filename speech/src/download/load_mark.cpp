#include "download/load_mark.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "download/data_root.h"

namespace speech {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = ".loading-";
constexpr std::string_view kUnready = ".new";
// A mark's creation that a look at the folder disturbed is tried again this often.
constexpr int kMarkAttempts = 3;

bool take(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The marks this process holds, by path, for the exit path to remove.
class HeldMarks {
 public:
  // Runs `make` (which answers the path of a new mark, empty for none) and
  // notes its mark, unless the process is on its way out.
  template <class Make>
  fs::path add(Make make) {
    std::lock_guard guard(lock_);
    if (closed_) return {};
    fs::path path = make();
    if (!path.empty()) paths_.insert(path);
    return path;
  }
  // The load of the mark at `path` has ended: the mark goes, unless the exit
  // path took it already.
  void remove(const fs::path& path) {
    std::lock_guard guard(lock_);
    if (paths_.erase(path) > 0) ::unlink(path.c_str());
  }
  void close_and_remove_all() {
    std::lock_guard guard(lock_);
    closed_ = true;
    for (const fs::path& path : paths_) ::unlink(path.c_str());
    paths_.clear();
  }

 private:
  std::mutex lock_;  // guards closed_ and paths_
  bool closed_ = false;
  std::set<fs::path> paths_;
};

HeldMarks& held_marks() {
  static HeldMarks marks;
  return marks;
}

// Opens a mark to try its lock. For writing where that is allowed, as an
// exclusive lock needs where flock is emulated with POSIX locks (NFS);
// otherwise for reading, as a folder without write access is read.
common::UniqueFd open_to_lock(const fs::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) fd = common::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return fd;
}

// Calls `stale` with each mark in `directory` that no load holds, while it
// holds the mark's lock; removes the unheld leftovers of unfinished marks.
template <class Stale>
void for_each_unheld(const fs::path& directory, Stale stale) {
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    common::UniqueFd fd = open_to_lock(it->path());
    if (!fd || !take(fd.get(), LOCK_EX | LOCK_NB)) continue;
    // A mark is only named once it is locked: an unready one nobody holds is
    // the leftover of a process killed while making it.
    if (name.ends_with(kUnready)) {
      ::unlink(it->path().c_str());
      continue;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) continue;
    stale(it->path(), MarkSeen{name, st.st_dev, st.st_ino, modified_ns(st)});
  }
}

// `fd` is the file at `path`: no look at the folder removed it meanwhile.
bool still_at(int fd, const fs::path& path) {
  struct stat opened {
  }, named{};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// Makes the mark at `path` through its unready name, locked before it is
// named; none when the folder does not take it.
common::UniqueFd make_mark(const fs::path& path) {
  fs::path unready = path;
  unready += kUnready;
  for (int attempt = 0; attempt < kMarkAttempts; ++attempt) {
    common::UniqueFd fd(::open(unready.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return fd;
    // A look that took the unready file for a leftover before it was locked
    // has removed it: make it anew.
    if (!take(fd.get(), LOCK_SH) || !still_at(fd.get(), unready)) continue;
    if (::rename(unready.c_str(), path.c_str()) == 0) return fd;
    ::unlink(unready.c_str());
    return {};
  }
  return {};
}

}  // namespace

LoadMark LoadMark::begin(const fs::path& directory) {
  fs::path path = directory / (std::string(kPrefix) + std::to_string(::getpid()));
  common::UniqueFd fd;
  fs::path held = held_marks().add([&]() -> fs::path {
    fd = make_mark(path);
    return fd ? path : fs::path();
  });
  return LoadMark(std::move(held), std::move(fd));
}

void LoadMark::end() {
  if (!fd_) return;
  held_marks().remove(path_);
  fd_.reset();
}

void LoadMark::end_all_at_exit() { held_marks().close_and_remove_all(); }

std::vector<MarkSeen> LoadMark::left_unfinished(const fs::path& directory) {
  std::vector<MarkSeen> found;
  for_each_unheld(directory, [&](const fs::path&, MarkSeen seen) { found.push_back(std::move(seen)); });
  return found;
}

LoadMark::Cleared LoadMark::clear_unfinished(const fs::path& directory) {
  Cleared cleared;
  for_each_unheld(directory, [&](const fs::path& mark, MarkSeen seen) {
    if (::unlink(mark.c_str()) == 0)
      ++cleared.removed;
    else
      cleared.kept.push_back(std::move(seen));
  });
  return cleared;
}

}  // namespace speech
