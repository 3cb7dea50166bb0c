/*
 * Starts a child process with posix_spawn and owns it until it is reaped or abandoned. spawn()
 * resolves the program to an absolute path, collects stream, signal and folder settings in a
 * SpawnSetup, and returns a ChildProcess holding the pid and the parent's pipe ends. From then on
 * pid_ and status_ steer everything: poll() and wait() store the decoded status once, and later
 * calls answer from it instead of using a pid the system may have reused. Destroying or
 * overwriting an object whose child is not yet reaped kills that child and waits for it.
 */
#include "common/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "common/last_error.h"

extern char** environ;

namespace common {
namespace {

// A close-on-exec descriptor numbered 3 or above, so that duplicating it onto
// 0, 1 or 2 in the child always clears close-on-exec.
std::expected<UniqueFd, std::error_code> above_stdio(int fd) {
  // Owns the descriptor from the start, so a low one is closed on return whether or not the
  // duplication worked. With fd 1, the result is the lowest free number from 3 up.
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(last_error());
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  auto read = above_stdio(fds[0]);
  auto write = above_stdio(fds[1]);
  // Both ends already have owners here, so an error in either one closes the other too.
  if (!read) return std::unexpected(read.error());
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

// The first PATH entry wins; nullopt means there is none, which differs from a PATH that is set
// but empty.
std::optional<std::string> path_of(const std::vector<std::string>& environment) {
  for (const auto& entry : environment)
    if (entry.starts_with("PATH=")) return entry.substr(5);
  return std::nullopt;
}

// Directories usually pass the X_OK check as well, hence the test for a regular file. stat()
// follows symbolic links, so a link to a program counts.
bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A relative path taken against our own working folder, so that the child's
// working folder never changes which program runs.
std::expected<std::string, std::error_code> absolute_path(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  if (error) return std::unexpected(error);
  return absolute.string();
}

// The program's path: as given when it holds "/", else the first executable
// file of that name in the directories of the child's PATH; relative ones are
// made absolute against our working folder.
std::expected<std::string, std::error_code> find_program(const std::string& program,
                                                         const std::vector<std::string>& environment) {
  if (program.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  if (program.find('/') != std::string::npos) return absolute_path(program);
  std::string search = path_of(environment).value_or("/bin:/usr/bin");
  std::size_t start = 0;
  for (;;) {
    // An empty entry means the current folder: "/a::/b" tries /a/prog, ./prog and /b/prog in that
    // order.
    auto end = search.find(':', start);
    std::string folder = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
    if (is_executable_file(candidate)) return absolute_path(candidate);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

// Ties the two spawn objects to a scope, so that each early return in spawn() destroys them.
// Copying is deleted because two owners would destroy the same objects twice.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Arranges one standard stream of the child; a pipe's parent end goes to `parent_end`.
std::error_code arrange_stream(SpawnSetup& setup, Stdio mode, int target, bool child_reads, UniqueFd& parent_end,
                               std::vector<UniqueFd>& child_ends) {
  switch (mode) {
    case Stdio::Inherit:
      return {};
    case Stdio::Null:
      // These calls return an error number, not errno; 0 makes an error_code that tests false,
      // which the caller reads as success.
      return {::posix_spawn_file_actions_addopen(&setup.actions_, target, "/dev/null",
                                                 child_reads ? O_RDONLY : O_WRONLY, 0),
              std::generic_category()};
    case Stdio::Pipe: {
      auto pipe = make_pipe();
      if (!pipe) return pipe.error();
      UniqueFd& child_end = child_reads ? pipe->read : pipe->write;
      // Only the descriptor's number is recorded here, and it is used when the child starts. The
      // child's end therefore has to stay open until posix_spawn has run, which is why it moves
      // into child_ends.
      if (int error = ::posix_spawn_file_actions_adddup2(&setup.actions_, child_end.get(), target))
        return {error, std::generic_category()};
      parent_end = std::move(child_reads ? pipe->write : pipe->read);
      child_ends.push_back(std::move(child_end));
      return {};
    }
  }
  return {};
}

// The pointers lead into the strings themselves, so `texts` must neither change nor go away while
// the result is in use. The closing null is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Exactly one field carries the outcome: exit code 3 gives {3, 0}, death by SIGKILL gives {0, 9}.
ExitStatus decode(int raw) {
  if (WIFSIGNALED(raw)) return {0, WTERMSIG(raw)};
  return {WEXITSTATUS(raw), 0};
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signal == 0) return "exit status: " + std::to_string(code);
  // The name is null for signals without an abbreviation, such as real-time ones; those are shown
  // by number alone.
  const char* name = ::sigabbrev_np(signal);
  return name ? "signal: " + std::to_string(signal) + " (SIG" + name + ")" : "signal: " + std::to_string(signal);
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const ChildOptions& options) {
  // This list serves both as the child's environment and as the source of the PATH that is
  // searched.
  std::vector<std::string> environment = options.environment.value_or(current_environment());
  auto program = find_program(options.program, environment);
  if (!program) return std::unexpected(program.error());

  SpawnSetup setup;
  ChildProcess child;
  std::vector<UniqueFd> child_ends;  // closed in the parent once the child has them
  if (auto error = arrange_stream(setup, options.stdin_mode, 0, true, child.input_, child_ends))
    return std::unexpected(error);
  if (auto error = arrange_stream(setup, options.stdout_mode, 1, false, child.output_, child_ends))
    return std::unexpected(error);
  if (auto error = arrange_stream(setup, options.stderr_mode, 2, false, child.error_output_, child_ends))
    return std::unexpected(error);
  // The child keeps only its three standard streams: descriptors the parent
  // left open without close-on-exec (its libraries' included) stay behind.
  if (int error = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3))
    return std::unexpected(std::error_code(error, std::generic_category()));
  // File actions run in the order they were added, so the folder changes last. The program's path
  // is already absolute and is not affected.
  if (options.cwd) {
    if (int error = ::posix_spawn_file_actions_addchdir_np(&setup.actions_, options.cwd->c_str()))
      return std::unexpected(std::error_code(error, std::generic_category()));
  }
  // Ignored signals and the signal mask would otherwise pass through exec, so the child starts
  // with default handling and nothing blocked.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&setup.attributes_, &all);
  ::posix_spawnattr_setsigmask(&setup.attributes_, &none);
  ::posix_spawnattr_setflags(&setup.attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The child sees the name as the caller gave it in argv[0], not the resolved path.
  std::vector<std::string> argv_texts{options.program};
  argv_texts.insert(argv_texts.end(), options.arguments.begin(), options.arguments.end());
  auto argv = pointers(argv_texts);
  auto envp = pointers(environment);
  pid_t pid = -1;
  if (int error = ::posix_spawn(&pid, program->c_str(), &setup.actions_, &setup.attributes_, argv.data(), envp.data()))
    return std::unexpected(std::error_code(error, std::generic_category()));
  // On return child_ends closes the parent's copies of the child's ends. Were a write end kept
  // open here, reading the child's output would never reach end of file.
  child.pid_ = pid;
  return child;
}

// The source is left with pid -1, so its destructor does not kill the child that moved here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_output_(std::move(other.error_output_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  // Without this check, assigning an object to itself would kill its own child.
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    error_output_ = std::move(other.error_output_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

// Closes the pipes, then kills and reaps a child that has no status yet, so no zombie remains.
// This blocks until the child is gone.
void ChildProcess::release() {
  input_.reset();
  output_.reset();
  error_output_.reset();
  if (pid_ > 0 && !status_) kill_and_reap();
  pid_ = -1;
}

// Writes everything, since one write() may take only part of the bytes. After an error, some of
// them may already have reached the pipe.
std::expected<void, std::error_code> ChildProcess::write_input(std::string_view bytes) {
  if (!input_) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
  while (!bytes.empty()) {
    ssize_t n = ::write(input_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// An empty optional means the child is still running. The status is kept because waitpid() can
// deliver it only once.
std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::poll() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_such_process));
  int raw = 0;
  pid_t done = ::waitpid(pid_, &raw, WNOHANG);
  if (done < 0) return std::unexpected(last_error());
  if (done == 0) return std::optional<ExitStatus>{};
  status_ = decode(raw);
  return status_;
}

std::expected<ExitStatus, std::error_code> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_such_process));
  int raw = 0;
  for (;;) {
    if (::waitpid(pid_, &raw, 0) >= 0) break;
    // A signal handler may interrupt the wait; only other errors end it.
    if (errno != EINTR) return std::unexpected(last_error());
  }
  status_ = decode(raw);
  return *status_;
}

// The descriptor turns readable when the child ends, so it can be polled beside others. It does
// not reap the child.
std::expected<UniqueFd, std::error_code> ChildProcess::open_exit_descriptor() const {
  // Once reaped, the child's number may already be another process's.
  if (status_ || pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_such_process));
  // glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage for C++.
  auto fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

std::expected<void, std::error_code> ChildProcess::kill(int signal) {
  // Besides a reused pid, this keeps -1 from reaching ::kill(), where it would address every
  // process we may signal.
  if (status_ || pid_ <= 0) return {};
  if (::kill(pid_, signal) != 0) return std::unexpected(last_error());
  return {};
}

// Lets the child run on: with pid_ at -1 the destructor neither kills nor reaps it.
void ChildProcess::abandon() {
  input_.reset();
  output_.reset();
  error_output_.reset();
  pid_ = -1;
}

void ChildProcess::kill_and_reap() {
  (void)kill(SIGKILL);
  (void)wait();
}

}  // namespace common
