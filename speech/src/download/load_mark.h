// `<root>/<set>/.loading-<pid>`: written before a set is handed to the
// recognition library and removed once the library has answered, or when the
// process leaves the load on its way out. A mark that outlives its process
// tells the next start that a load of the set never ended. The library ends
// the whole process on some files, through exit() or a fault signal on the
// loading thread: those ends write "ended by the library" into the marks the
// thread holds, so that only they count as its verdict on the set; a mark
// left empty tells of a kill (or comes from a release that wrote no such
// line), which says nothing of the set. Each process marks its own loads and
// holds a shared lock on its mark while it loads, so that a load running in
// another process is never taken for one that died.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace speech {

// One mark that no load holds, as a look found it: a mark made again under
// the same name is another one.
struct MarkSeen {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t mtime_ns = 0;
  bool library_ended = false;  // the library ended the process during the load
  auto operator<=>(const MarkSeen&) const = default;
};

// Held on the loading thread for the time of one load. The marks this
// process holds are also known process-wide, for the exit path.
class LoadMark {
 public:
  // Marks the set in `directory` as being loaded. Without a mark (the folder
  // cannot be written, or the process is on its way out) the load goes on,
  // only a crash of it is not noticed.
  static LoadMark begin(const std::filesystem::path& directory);
  ~LoadMark() { end(); }
  LoadMark(LoadMark&&) noexcept = default;
  LoadMark& operator=(LoadMark&&) = delete;
  LoadMark(const LoadMark&) = delete;
  LoadMark& operator=(const LoadMark&) = delete;

  // The library has answered: the mark goes.
  void end();

  // The process is ending while loads may still run: their marks go (a quit
  // is no crash), and no load begun from now on marks its set.
  static void end_all_at_exit();

  // Installed once by the program, before any load: an exit() or a fault
  // signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) on a thread that holds
  // marks writes into them that the library ended the process, with calls
  // safe in a signal handler; the signal then takes its default course. The
  // program's own ways out do not run exit() while loads may run.
  static void note_library_ends();
  // The same for an end that runs no handler (_Exit), called on the thread
  // that ends the process; safe in a signal handler.
  static void library_ends_process();

  // Marks in `directory` of loads that began and never ended, none of which
  // runs now. Leftovers of a mark that was never finished (a kill between
  // its creation and its naming: the library had not been called) are
  // removed on the way.
  static std::vector<MarkSeen> left_unfinished(const std::filesystem::path& directory);

  // What a removal of the marks no load holds did.
  struct Cleared {
    std::size_t removed = 0;
    std::size_t library_ends = 0;  // of those removed, marks of loads the library ended
    std::vector<MarkSeen> kept;    // those that could not be removed
  };
  // Removes the marks that no load holds: their set has been read whole since.
  static Cleared clear_unfinished(const std::filesystem::path& directory);

 private:
  LoadMark(std::filesystem::path path, common::UniqueFd fd, int slot)
      : path_(std::move(path)), fd_(std::move(fd)), slot_(slot) {}
  std::filesystem::path path_;
  common::UniqueFd fd_;
  int slot_ = -1;  // where the library's end finds the mark; -1 for none
};

}  // namespace speech
