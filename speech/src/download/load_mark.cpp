#include "download/load_mark.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace speech {
namespace {

std::filesystem::path mark_path(const std::filesystem::path& directory) { return directory / ".loading"; }

bool take(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The mark, when one exists and no load holds it: locked, for its caller to remove or leave.
common::UniqueFd unheld_mark(const std::filesystem::path& directory) {
  common::UniqueFd fd(::open(mark_path(directory).c_str(), O_RDWR | O_CLOEXEC));
  if (!fd || !take(fd.get(), LOCK_EX | LOCK_NB)) return {};
  return fd;
}

}  // namespace

LoadMark LoadMark::begin(const std::filesystem::path& directory) {
  auto path = mark_path(directory);
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (fd && !take(fd.get(), LOCK_SH)) fd.reset();
  return LoadMark(std::move(path), std::move(fd));
}

void LoadMark::end() {
  if (!fd_) return;
  // Only a mark no other load holds is removed.
  if (take(fd_.get(), LOCK_EX | LOCK_NB)) ::unlink(path_.c_str());
  fd_.reset();
}

bool LoadMark::left_unfinished(const std::filesystem::path& directory) {
  return static_cast<bool>(unheld_mark(directory));
}

void LoadMark::clear_unfinished(const std::filesystem::path& directory) {
  if (unheld_mark(directory)) ::unlink(mark_path(directory).c_str());
}

}  // namespace speech
