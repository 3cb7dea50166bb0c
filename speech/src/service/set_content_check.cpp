/*
 * Each manifest file is stamped with its device, inode, size and two times, then hashed and
 * compared, unless its stamp equals the one kept from an earlier match. Only matches are kept, so
 * a mismatch is not remembered. The lock covers map access alone and is released while a file is
 * hashed.
 */
#include "service/set_content_check.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/last_error.h"
#include "models/sha256.h"

namespace speech {

std::expected<SetContentCheck::Stamp, std::error_code> SetContentCheck::stamp_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(common::last_error());
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return Stamp{info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim), ns(info.st_ctim)};
}

std::expected<std::optional<std::string>, std::error_code> SetContentCheck::first_damaged(
    const std::filesystem::path& set_dir, const Manifest& manifest) {
  for (const SetFile& file : manifest.files) {
    std::filesystem::path path = set_dir / file.path;
    auto before = stamp_of(path);
    if (!before) return std::unexpected(before.error());
    {
      std::lock_guard guard(lock_);
      auto known = matched_.find(path.native());
      if (known != matched_.end() && known->second == *before) continue;
    }
    auto digest = sha256_file(path);
    if (!digest) return std::unexpected(digest.error());
    if (static_cast<std::uint64_t>(before->size) != file.size || *digest != file.sha256) return file.path;
    // A file whose stamp changed while it was hashed still counts as matching for this call but is
    // not remembered, so the next call hashes it again.
    auto after = stamp_of(path);
    if (after && *after == *before) {
      std::lock_guard guard(lock_);
      matched_[path.native()] = *after;
    }
  }
  return std::nullopt;
}

}  // namespace speech
