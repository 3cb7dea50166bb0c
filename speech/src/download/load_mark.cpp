#include "download/load_mark.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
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
// What the library's end writes into the marks of the loads it ended.
constexpr std::string_view kLibraryEnded = "ended by the library\n";
// The faults the library ends the process by.
constexpr std::array kFaultSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The marks of the loads running now and the threads that run them, for the
// library's end, which may come at any moment on the loading thread: kept in
// fixed slots read without a lock. A slot is taken by setting its descriptor,
// then its thread; it is given back thread first. Loads run one at a time
// per set, so a few slots are plenty; a load that finds none goes on with a
// mark whose end tells of no verdict.
struct LoadingSlot {
  std::atomic<int> fd{-1};
  std::atomic<pid_t> thread{0};
};
std::array<LoadingSlot, 8> loading_slots;

int take_slot(int fd) {
  for (std::size_t i = 0; i < loading_slots.size(); ++i) {
    int free = -1;
    if (loading_slots[i].fd.compare_exchange_strong(free, fd)) {
      loading_slots[i].thread.store(::gettid());
      return static_cast<int>(i);
    }
  }
  return -1;
}

void give_back_slot(int slot) {
  if (slot < 0) return;
  loading_slots[static_cast<std::size_t>(slot)].thread.store(0);
  loading_slots[static_cast<std::size_t>(slot)].fd.store(-1);
}

// Safe in a signal handler: only atomics, gettid and write. A slot of this
// thread cannot change meanwhile, since this thread is the one that gives it back.
void mark_loads_ended_by_library() {
  const pid_t me = ::gettid();
  for (LoadingSlot& slot : loading_slots) {
    if (slot.thread.load() != me) continue;
    int fd = slot.fd.load();
    if (fd >= 0) (void)!::write(fd, kLibraryEnded.data(), kLibraryEnded.size());
  }
}

void on_fault(int signal) {
  mark_loads_ended_by_library();
  // The handler was reset on entry: the fault takes its default course once
  // this returns (a synchronous fault recurs, a raised one is delivered again).
  ::raise(signal);
}

// Whether the unheld mark open at `fd` tells of the library's end.
bool ended_by_library(int fd) {
  char text[64];
  ssize_t n = ::pread(fd, text, sizeof text, 0);
  return n > 0 && std::string_view(text, static_cast<std::size_t>(n)).starts_with(kLibraryEnded);
}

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
    stale(it->path(), MarkSeen{name, st.st_dev, st.st_ino, modified_ns(st), ended_by_library(fd.get())});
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
  int slot = fd ? take_slot(fd.get()) : -1;
  return LoadMark(std::move(held), std::move(fd), slot);
}

void LoadMark::end() {
  if (!fd_) return;
  give_back_slot(std::exchange(slot_, -1));
  held_marks().remove(path_);
  fd_.reset();
}

void LoadMark::end_all_at_exit() { held_marks().close_and_remove_all(); }

void LoadMark::library_ends_process() { mark_loads_ended_by_library(); }

void LoadMark::note_library_ends() {
  std::atexit(mark_loads_ended_by_library);
  struct sigaction action {};
  action.sa_handler = on_fault;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : kFaultSignals) ::sigaction(signal, &action, nullptr);
}

std::vector<MarkSeen> LoadMark::left_unfinished(const fs::path& directory) {
  std::vector<MarkSeen> found;
  for_each_unheld(directory, [&](const fs::path&, MarkSeen seen) { found.push_back(std::move(seen)); });
  return found;
}

LoadMark::Cleared LoadMark::clear_unfinished(const fs::path& directory) {
  Cleared cleared;
  for_each_unheld(directory, [&](const fs::path& mark, MarkSeen seen) {
    if (::unlink(mark.c_str()) == 0) {
      ++cleared.removed;
      cleared.library_ends += seen.library_ended;
    } else {
      cleared.kept.push_back(std::move(seen));
    }
  });
  return cleared;
}

}  // namespace speech
