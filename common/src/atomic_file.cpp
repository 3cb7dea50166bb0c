/*
 * Replaces a file's contents through a temporary file, and reads regular files whole. A write
 * clears the old temporary, creates it anew, writes, syncs, closes, renames and then syncs the
 * folder; the first error is kept, and the close still runs after it. System failures come back as
 * errno codes, a wrong kind of file as a code from a category of its own.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/eintr.h"
#include "common/last_error.h"
#include "common/unique_fd.h"

namespace common {
namespace {

// Makes the rename itself last through a crash where possible; failures are ignored, as the target
// is already replaced.
void sync_folder_of(const std::filesystem::path& target) {
  auto folder = target.parent_path();
  // A bare name such as "a.json" has an empty parent, which means the current folder.
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  retry_on_eintr([&] { return ::fsync(fd.get()); });
}

class FileErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

std::error_code make_error_code(FileError error) {
  // Error codes point to their category and compare it by address, so there must be one lasting
  // object.
  static const FileErrorCategory category;
  return {static_cast<int>(error), category};
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                           const AtomicWrite& how) {
  if (::unlink(how.temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  UniqueFd fd(::open(how.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode));
  if (!fd) return std::unexpected(last_error());
  std::error_code error = write_all(fd.get(), bytes);
  // Synced before the rename, so that after a crash the target's name does not lead to unwritten
  // data.
  if (!error && retry_on_eintr([&] { return ::fsync(fd.get()); }) != 0) error = last_error();
  // A failing close can be the first report of a failed write.
  if (::close(fd.release()) != 0 && !error) error = last_error();
  if (!error && ::rename(how.temp.c_str(), target.c_str()) != 0) error = last_error();
  if (error) {
    ::unlink(how.temp.c_str());
    return std::unexpected(error);
  }
  if (how.sync_folder) sync_folder_of(target);
  return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK a FIFO in the file's place would block the open until
  // a writer comes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  // Checked on the open descriptor, so the file examined is the one read even if the path changes
  // meanwhile.
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileError::NotRegular));
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace common
