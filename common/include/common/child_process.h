// Child processes with pipes: started with posix_spawn, polled, killed and
// reaped. The program is looked up in the child's own PATH; the child gets the
// default action for every signal, an empty signal mask and no descriptor but
// its three standard streams.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace common {

// How the child exited: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = 0;
  int signal = 0;  // non-zero when a signal ended the child

  bool success() const { return signal == 0 && code == 0; }
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string describe() const;
};

enum class Stdio { Inherit, Pipe, Null };

struct ChildOptions {
  // Used as a path when it holds "/", else searched in the child's PATH.
  std::string program;
  std::vector<std::string> arguments;  // after the program name, which is argv[0]
  // "NAME=value" entries; the parent's environment when absent.
  std::optional<std::vector<std::string>> environment;
  // The child's working directory; the parent's when absent.
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::Pipe;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Inherit;
};

// The parent's environment as "NAME=value" entries, in its order.
std::vector<std::string> current_environment();

// One started child. Dropping it while the child still runs kills and reaps it,
// unless it was abandoned.
// Not shared between threads without a lock of the owner's.
class ChildProcess {
 public:
  static std::expected<ChildProcess, std::error_code> spawn(const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes (empty for streams that are not piped).
  UniqueFd& input() { return input_; }
  UniqueFd& output() { return output_; }
  UniqueFd& error_output() { return error_output_; }

  // Writes all bytes to the child's input; EPIPE when the child has gone.
  std::expected<void, std::error_code> write_input(std::string_view bytes);
  void close_input() { input_.reset(); }

  // The exit status when the child has ended (reaping it), nothing while it runs.
  std::expected<std::optional<ExitStatus>, std::error_code> poll();
  // Blocks until the child ends and reaps it.
  std::expected<ExitStatus, std::error_code> wait();
  // A descriptor (close-on-exec) that polls readable once the child has
  // ended, so that a thread can sleep until then without reaping it. The
  // error where the system has none, and once the child has been reaped.
  std::expected<UniqueFd, std::error_code> open_exit_descriptor() const;
  // Sends a signal unless the child has been reaped already.
  std::expected<void, std::error_code> kill(int signal);
  // Kill, then wait: the child is reaped afterwards.
  void kill_and_reap();
  // Closes the pipes and lets go of the child without killing or waiting for
  // it (it is left to end by itself).
  void abandon();

 private:
  ChildProcess() = default;
  void release();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;  // set once reaped
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd error_output_;
};

}  // namespace common
