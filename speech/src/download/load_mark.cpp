#include "download/load_mark.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace speech {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = ".loading-";
constexpr std::string_view kUnready = ".new";

bool take(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Calls `stale` with each mark in `directory` that no load holds, locked.
template <class Stale>
void for_each_unheld(const fs::path& directory, Stale stale) {
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    // A mark is only named once it is locked: an unready one is no load's yet.
    if (!name.starts_with(kPrefix) || name.ends_with(kUnready)) continue;
    common::UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC));
    if (fd && take(fd.get(), LOCK_EX | LOCK_NB)) stale(it->path());
  }
}

}  // namespace

LoadMark LoadMark::begin(const fs::path& directory) {
  std::string name = std::string(kPrefix) + std::to_string(::getpid());
  fs::path path = directory / name, unready = directory / (name + std::string(kUnready));
  common::UniqueFd fd(::open(unready.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd && (!take(fd.get(), LOCK_SH) || ::rename(unready.c_str(), path.c_str()) != 0)) {
    ::unlink(unready.c_str());
    fd.reset();
  }
  return LoadMark(std::move(path), std::move(fd));
}

void LoadMark::end() {
  if (!fd_) return;
  ::unlink(path_.c_str());
  fd_.reset();
}

bool LoadMark::left_unfinished(const fs::path& directory) {
  bool found = false;
  for_each_unheld(directory, [&](const fs::path&) { found = true; });
  return found;
}

void LoadMark::clear_unfinished(const fs::path& directory) {
  for_each_unheld(directory, [](const fs::path& mark) { ::unlink(mark.c_str()); });
}

}  // namespace speech
