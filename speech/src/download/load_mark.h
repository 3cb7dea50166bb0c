// `<root>/<set>/.loading-<pid>`: written before a set is handed to the
// recognition library and removed once the library has answered. The library
// ends the whole process on some damaged files, so a mark that outlives its
// process tells the next start that the stamps of the set's record vouched
// for content the library could not take. Each process marks its own loads
// and holds a shared lock on its mark while it loads, so that a load running
// in another process is never taken for one that died.
#pragma once

#include <filesystem>

#include "common/unique_fd.h"

namespace speech {

// Held on the loading thread for the time of one load.
class LoadMark {
 public:
  // Marks the set in `directory` as being loaded. Without a mark (the folder
  // cannot be written) the load goes on, only a crash of it is not noticed.
  static LoadMark begin(const std::filesystem::path& directory);
  ~LoadMark() { end(); }
  LoadMark(LoadMark&&) noexcept = default;
  LoadMark& operator=(LoadMark&&) = delete;
  LoadMark(const LoadMark&) = delete;
  LoadMark& operator=(const LoadMark&) = delete;

  // The library has answered: the mark goes.
  void end();

  // A load of the set in `directory` began and never ended, and none runs now.
  static bool left_unfinished(const std::filesystem::path& directory);
  // Removes a mark that no load holds: its set has been read whole since.
  static void clear_unfinished(const std::filesystem::path& directory);

 private:
  LoadMark(std::filesystem::path path, common::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  common::UniqueFd fd_;
};

}  // namespace speech
