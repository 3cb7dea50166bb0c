// Replaces a file whole: a temporary sibling is written, synced and renamed over the target.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace common {

struct AtomicWrite {
  // The sibling written first; each store names its own (for example
  // "verified.json.tmp-<pid>"). It is removed first if it exists, then created
  // exclusively without following links, with `mode` (less the umask) before
  // any byte is written.
  std::filesystem::path temp;
  mode_t mode = 0666;
  // Also sync the containing folder after the rename.
  bool sync_folder = true;
};

// On failure the temporary file is removed.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                           const AtomicWrite& how);

enum class FileError { NotRegular = 1 };
std::error_code make_error_code(FileError error);

// Reads a whole regular file; an error when it cannot be opened, examined or
// read, and FileError::NotRegular for anything else in its place (a FIFO, a
// folder, a device), which is never opened for blocking reads.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace common
