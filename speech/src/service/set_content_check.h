// Checks, before an installed model set is handed to the recognition library,
// that each of its files still holds the content its manifest names. The
// library ends the whole process on some damaged files, and a damaged file
// that kept its length and modification time passes the quick check of the
// verification record.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "models/manifest.h"

namespace speech {

// Owned by the Service; called by whichever thread loads the engine. A file
// whose content matched is not hashed again while its identity, length and
// times (the change time too, which no program can set back) stay the same.
class SetContentCheck {
 public:
  // The manifest path of the first file whose content differs, none when
  // every file matches; an error when a file cannot be read.
  std::expected<std::optional<std::string>, std::error_code> first_damaged(const std::filesystem::path& set_dir,
                                                                           const Manifest& manifest);

 private:
  struct Stamp {
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t modified_ns;
    std::int64_t changed_ns;
    bool operator==(const Stamp&) const = default;
  };
  static std::expected<Stamp, std::error_code> stamp_of(const std::filesystem::path& path);

  std::mutex lock_;                       // guards matched_
  std::map<std::string, Stamp> matched_;  // full path → its stamp when its content matched
};

}  // namespace speech
