// The check, the download into a private folder, and the verification that
// both the download and the installation run over the exact staged bytes.
#include "updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/child_process.h"
#include "error_value.h"
#include "feed.h"
#include "growing_file_digest.h"
#include "http.h"
#include "install.h"
#include "updater/minisign.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStagingPattern = ".lumareth-update-XXXXXX";
constexpr const char* kStagedName = "package";
// Write-back of the staged file is started every this many bytes, so that the
// final fsync has little left to wait for.
constexpr std::uint64_t kWriteBackStep = 8 << 20;

Error from_minisign(const MinisignError& e) {
  switch (e.kind) {
    case MinisignFailure::NotBase64:
      return {.kind = ErrorKind::SignatureNotBase64, .detail = e.detail};
    case MinisignFailure::NotText:
      return {.kind = ErrorKind::SignatureNotText, .detail = e.detail};
    case MinisignFailure::Unreadable:
      return {.kind = ErrorKind::Other, .detail = e.detail};
    default:
      return {.kind = ErrorKind::SignatureRefused, .detail = e.detail};
  }
}

// The signature must verify with the configured key, and the version that
// its (verified) trusted comment names must be the one the feed announced.
// With `digest` (taken from the file as it was written) a prehashed signature
// is checked against it instead of reading the file once more.
std::expected<void, Error> verify_package(const Settings& settings, const Update& update, const fs::path& file,
                                          const GrowingFileDigest::Digest* digest = nullptr) {
  auto key = parse_public_key(settings.pubkey);
  if (!key) return std::unexpected(from_minisign(key.error()));
  auto signature = parse_signature(update.signature);
  if (!signature) return std::unexpected(from_minisign(signature.error()));
  auto comment =
      digest && signature->prehashed ? verify_digest(*key, *signature, *digest) : verify_file(*key, *signature, file);
  if (!comment) return std::unexpected(from_minisign(comment.error()));
  std::optional<std::string> version = signed_version(*comment);
  if (version && *version != update.version)
    return std::unexpected(Error{.kind = ErrorKind::SignedVersionMismatch,
                                 .detail = "the package was signed for " + *version + ", not " + update.version,
                                 .signed_version = *version,
                                 .claimed_version = update.version});
  if (!version && settings.require_signed_version)
    return fail(ErrorKind::SignedVersionMissing, "the package's signature names no version");
  return {};
}

// An AppImage is staged beside itself, so that it can be renamed into place.
std::expected<fs::path, Error> staging_parent(const Settings& settings) {
  if (settings.package_kind == "appimage") {
    auto image = running_appimage();
    if (!image) return std::unexpected(image.error());
    return image->parent_path();
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return fail(ErrorKind::Other, "no temporary folder: " + ec.message());
  return tmp;
}

std::expected<fs::path, Error> make_private_folder(const fs::path& parent) {
  std::string pattern = (parent / kStagingPattern).string();
  if (!::mkdtemp(pattern.data()))  // mkdtemp makes the folder 0700
    return fail(ErrorKind::Other,
                "the temporary folder could not be made in " + parent.string() + ": " + std::strerror(errno));
  return fs::path(pattern);
}

}  // namespace

std::string Settings::default_target() {
  utsname name{};
  std::string machine = ::uname(&name) == 0 ? name.machine : "x86_64";
  return "linux-" + machine;
}

StagedPackage::StagedPackage(fs::path folder, fs::path file) : folder_(std::move(folder)), file_(std::move(file)) {}
StagedPackage::StagedPackage(StagedPackage&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), file_(std::move(other.file_)) {}
StagedPackage::~StagedPackage() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

Updater::Updater(Settings settings) : settings_(std::move(settings)) {}

std::expected<std::optional<Update>, Error> Updater::check() const {
  if (settings_.endpoints.empty()) return fail(ErrorKind::Other, "no update feed is configured");
  Error last;
  for (const std::string& endpoint : settings_.endpoints) {
    auto body = fetch_text(settings_, endpoint, settings_.max_feed_bytes);
    if (!body) {
      last = body.error();
      continue;
    }
    auto release = read_release(*body, settings_);
    if (release) return release;
    last = release.error();
  }
  return std::unexpected(last);
}

std::expected<StagedPackage, Error> Updater::download(const Update& update, const ChunkCallback& on_chunk,
                                                      const std::function<void()>& on_verified) const {
  auto parent = staging_parent(settings_);
  if (!parent) return std::unexpected(parent.error());
  auto folder = make_private_folder(*parent);
  if (!folder) return std::unexpected(folder.error());
  StagedPackage staged(*folder, *folder / kStagedName);
  std::optional<GrowingFileDigest::Digest> digest;
  {
    common::UniqueFd fd(::open(staged.file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(ErrorKind::Other, "the package file could not be made: " + std::string(std::strerror(errno)));
    // The file is hashed on another thread as it grows; without that thread
    // the signature check reads the file afterwards.
    auto hasher = GrowingFileDigest::start(staged.file());
    std::uint64_t received = 0;
    std::uint64_t flushed = 0;
    ChunkCallback counted = [&](std::uint64_t bytes, std::optional<std::uint64_t> total) {
      received += bytes;
      if (hasher) hasher->written(received);
      if (received - flushed >= kWriteBackStep) {
        ::sync_file_range(fd.get(), static_cast<off_t>(flushed), static_cast<off_t>(received - flushed),
                          SYNC_FILE_RANGE_WRITE);
        flushed = received;
      }
      if (on_chunk) on_chunk(bytes, total);
    };
    if (auto fetched = fetch_to_file(settings_, update.url, fd.get(), counted); !fetched)
      return std::unexpected(fetched.error());
    if (::fsync(fd.get()) != 0)
      return fail(ErrorKind::Other, "the package could not be written: " + std::string(std::strerror(errno)));
    if (hasher) {
      auto hashed = hasher->finish();
      if (!hashed) return fail(ErrorKind::Other, hashed.error());
      digest = *hashed;
    }
  }
  if (auto verified = verify_package(settings_, update, staged.file(), digest ? &*digest : nullptr); !verified)
    return std::unexpected(verified.error());
  if (on_verified) on_verified();
  return staged;
}

std::expected<void, Error> Updater::install(const Update& update, const StagedPackage& package) const {
  if (auto verified = verify_package(settings_, update, package.file()); !verified) return verified;
  return install_package(settings_, package.file());
}

}  // namespace updater
