// The updater: reads the release feed, downloads a package into a private
// folder, verifies its minisign signature and installs it as an AppImage, a
// deb or an rpm package.
//
// An Updater holds only its settings; each call is independent, blocks the
// calling thread (network and child processes) and may be made from any
// thread. A StagedPackage is owned by whoever downloaded it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "webview/context.h"

namespace updater {

// Why a check, download or installation failed. Each kind stands for one
// family of causes that callers tell apart; `detail` is the updater's own
// lower-case description.
enum class ErrorKind {
  NoRelease,              // no endpoint answered with a release document
  NoTarget,               // the release has no package for this system
  Unreachable,            // the request itself failed: connection, name, TLS, time-out
  NetworkStatus,          // an answer with a status outside 200-299
  SignatureRefused,       // minisign: wrong key, bad signature, malformed, unsupported
  SignatureNotBase64,     // the signature or the public key is not base64
  SignatureNotText,       // the decoded signature is not UTF-8 text
  AuthenticationFailed,   // the system's password prompt was cancelled or failed
  WrongFormat,            // the package is not of the kind this installation takes
  SignedVersionMismatch,  // the trusted comment names another version
  SignedVersionMissing,   // the trusted comment names none, and one is required
  Other,                  // everything else; `detail` says what
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string detail;
  std::string signed_version;   // SignedVersionMismatch
  std::string claimed_version;  // SignedVersionMismatch
};

// Programs run to install a package: always absolute paths, never looked up
// on PATH. `elevate` is put in front of the package tool (empty: run it
// directly, as a sandboxed test installation does).
struct InstallPrograms {
  std::vector<std::string> elevate{"/usr/bin/pkexec"};
  std::vector<std::string> deb{"/usr/bin/dpkg", "-i"};
  std::vector<std::string> rpm{"/usr/bin/rpm", "-U", "--replacepkgs"};
};

struct Settings {
  std::vector<std::string> endpoints;  // https URLs of the release feed
  std::string pubkey;                  // base64 of a minisign public key file
  bool require_signed_version = false;
  std::string ca_pem;                 // trusted CA in PEM; empty: the system's
  std::chrono::seconds timeout{120};  // per request; a download may idle this long
  webview::SemVer current;            // the running version
  std::string target = default_target();
  std::optional<std::string> package_kind;  // "deb", "rpm", "appimage"
  InstallPrograms programs;
  std::uint64_t max_feed_bytes = 1 << 20;
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;

  // "linux-x86_64" on this system.
  static std::string default_target();
};

// A release newer than the running version, as the feed announced it.
struct Update {
  std::string version;
  std::optional<std::string> notes;
  nlohmann::json document;  // the whole feed document
  std::string url;          // the package
  std::string signature;    // base64 of the package's .minisig file
};

// A downloaded and verified package in a fresh 0700 folder of its own,
// removed with the folder when this object goes.
class StagedPackage {
 public:
  StagedPackage(std::filesystem::path folder, std::filesystem::path file);
  StagedPackage(StagedPackage&& other) noexcept;
  StagedPackage& operator=(StagedPackage&&) = delete;
  ~StagedPackage();
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

// Called for each piece of the body: its size and the stated total, if any.
using ChunkCallback = std::function<void(std::uint64_t bytes, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  explicit Updater(Settings settings);
  const Settings& settings() const { return settings_; }

  // None when the feed's version is not newer than the running one.
  std::expected<std::optional<Update>, Error> check() const;
  // Downloads the package, then verifies it (signature, signed version);
  // `on_verified` runs once the signature has been accepted.
  std::expected<StagedPackage, Error> download(const Update& update, const ChunkCallback& on_chunk,
                                               const std::function<void()>& on_verified) const;
  // Verifies the staged bytes once more and installs them by the package kind.
  std::expected<void, Error> install(const Update& update, const StagedPackage& package) const;

 private:
  Settings settings_;
};

}  // namespace updater
