// The three kinds of installation: an AppImage renamed over the running one,
// a deb through dpkg and an rpm through rpm, both with administrator rights.
#include "install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/child_process.h"
#include "error_value.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

// pkexec's exit codes when the person dismissed the prompt or could not be
// authenticated.
constexpr int kPromptDismissed = 126;
// Read as a refused prompt only when an elevation program was run; otherwise the same number is
// the package tool's own exit code.
constexpr int kNotAuthorised = 127;

// One text for each way running_appimage can refuse, so the message does not tell which check
// failed.
constexpr std::string_view kAppImageRefused =
    "The update wasn't installed: APPIMAGE doesn't name this user's own runnable AppImage file.";

// Returns fewer than `count` bytes for a short file and an empty string when it can't be opened or
// read, so the format checks below simply fail to match. A symbolic link as the last path
// component is not opened.
std::string leading_bytes(const fs::path& file, std::size_t count) {
  common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  std::string out(count, '\0');
  if (!fd) return {};
  ssize_t n = ::pread(fd.get(), out.data(), count, 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// ELF, with the type-2 AppImage mark "AI\x02" in the identification padding.
bool is_appimage(const fs::path& file) {
  std::string head = leading_bytes(file, 11);
  // The size test comes first because substr(8, 3) would throw on a string shorter than 8 bytes.
  // Bytes 0 to 3 hold the ELF magic and bytes 8 to 10 the AppImage mark, hence 11 in all.
  return head.size() == 11 &&
         head.starts_with(
             "\x7f"
             "ELF") &&
         head.substr(8, 3) == std::string("AI\x02", 3);
}

// A deb is an ar archive whose first member is named debian-binary: 8 bytes of archive magic and
// 13 of name make the 21 read here.
bool is_deb(const fs::path& file) { return leading_bytes(file, 21) == "!<arch>\ndebian-binary"; }

bool is_rpm(const fs::path& file) { return leading_bytes(file, 4) == "\xed\xab\xee\xdb"; }

// Must run before the rename, so that after a crash the program's name doesn't point at contents
// that never reached the disk.
std::expected<void, Error> sync_file(const fs::path& file) {
  common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd || ::fsync(fd.get()) != 0)
    return fail(ErrorKind::Other, "the new AppImage could not be written: " + std::string(std::strerror(errno)));
  return {};
}

std::expected<void, Error> replace_appimage(const fs::path& staged) {
  // Looked up again here rather than passed in, so the file's type, owner and mode are checked
  // anew at installation.
  auto image = running_appimage();
  if (!image) return std::unexpected(image.error());
  struct stat old_st, new_st;
  if (::stat(image->c_str(), &old_st) != 0 || ::stat(staged.c_str(), &new_st) != 0)
    return fail(ErrorKind::Other, "the AppImage cannot be read: " + std::string(std::strerror(errno)));
  // rename can't move a file between file systems. Comparing the devices first gives a clear
  // message, and the running image is still untouched.
  if (old_st.st_dev != new_st.st_dev)
    return fail(ErrorKind::Other, "the temporary folder lies on another file system than the program");
  // The staged file was created 0600 and couldn't be started. It takes over the old image's
  // permission bits, for instance 0755, while the mask drops set-user-ID, set-group-ID and sticky
  // bits.
  if (::chmod(staged.c_str(), old_st.st_mode & 0777) != 0)
    return fail(ErrorKind::Other, "the new AppImage could not be made runnable: " + std::string(std::strerror(errno)));
  if (auto synced = sync_file(staged); !synced) return synced;
  // One rename: the old image stays in place until the new one replaces it whole.
  if (::rename(staged.c_str(), image->c_str()) != 0)
    return fail(ErrorKind::Other,
                "the new AppImage could not replace the old one: " + std::string(std::strerror(errno)));
  // Syncing the folder makes the rename itself durable. The result is ignored because the new
  // image is already in place by then.
  common::UniqueFd folder(::open(image->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return {};
}

std::expected<void, Error> run_package_tool(const Settings& settings, const std::vector<std::string>& tool,
                                            const fs::path& file) {
  std::vector<std::string> command = settings.programs.elevate;
  command.insert(command.end(), tool.begin(), tool.end());
  if (command.empty()) return fail(ErrorKind::Other, "no installer program is configured");
  // Both the program started and the tool it may start must be absolute, so neither is searched
  // for in PATH. The "/" stands in for an empty tool and passes the test.
  for (const std::string& program : {command.front(), tool.empty() ? std::string("/") : tool.front()})
    if (!fs::path(program).is_absolute())
      return fail(ErrorKind::Other, "the installer program is not an absolute path: " + program);
  command.push_back(file.string());
  common::ChildOptions options{.program = command.front(),
                               .arguments = {command.begin() + 1, command.end()},
                               .environment = std::nullopt,
                               .cwd = std::nullopt,
                               .stdin_mode = common::Stdio::Null,
                               .stdout_mode = common::Stdio::Inherit,
                               .stderr_mode = common::Stdio::Inherit};
  auto child = common::ChildProcess::spawn(options);
  if (!child) return fail(ErrorKind::Other, "could not start " + command.front() + ": " + child.error().message());
  auto status = child->wait();
  if (!status) return fail(ErrorKind::Other, "the installer could not be waited for: " + status.error().message());
  if (status->success()) return {};
  bool elevated = !settings.programs.elevate.empty();
  // A child ended by a signal is not taken for a dismissed prompt, and falls through to the
  // general failure.
  if (elevated && status->signal == 0 && (status->code == kPromptDismissed || status->code == kNotAuthorised))
    return fail(ErrorKind::AuthenticationFailed, "the password prompt ended with " + status->describe());
  return fail(ErrorKind::Other, (tool.empty() ? command.front() : tool.front()) + " could not install the update (" +
                                    status->describe() + ")");
}

}  // namespace

std::expected<fs::path, Error> running_appimage() {
  const char* value = std::getenv("APPIMAGE");
  if (!value || !*value || !fs::path(value).is_absolute()) return fail(ErrorKind::Other, std::string(kAppImageRefused));
  // lstat rather than stat: a symbolic link is then seen as a link and fails the regular-file
  // test, so the rename never replaces a link.
  struct stat st;
  if (::lstat(value, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || !(st.st_mode & S_IXUSR))
    return fail(ErrorKind::Other, std::string(kAppImageRefused));
  return fs::path(value);
}

// Only looks at the leading bytes, to stop a package of the wrong kind before anything changes;
// the signature is checked by Updater::install just before this call. A missing kind becomes an
// empty string, matches no branch and ends in the last error.
std::expected<void, Error> install_package(const Settings& settings, const fs::path& file) {
  const std::string kind = settings.package_kind.value_or("");
  if (kind == "appimage") {
    if (!is_appimage(file)) return fail(ErrorKind::WrongFormat, "the package is not an AppImage");
    return replace_appimage(file);
  }
  if (kind == "deb") {
    if (!is_deb(file)) return fail(ErrorKind::WrongFormat, "the package is not a deb package");
    return run_package_tool(settings, settings.programs.deb, file);
  }
  if (kind == "rpm") {
    if (!is_rpm(file)) return fail(ErrorKind::WrongFormat, "the package is not an rpm package");
    return run_package_tool(settings, settings.programs.rpm, file);
  }
  return fail(ErrorKind::Other, "this installation's package kind is unknown");
}

}  // namespace updater
